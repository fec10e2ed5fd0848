function tavrel_segmentation_test ()
  % The segmentation example (examples/segment_labels.m), small: the solver
  % with tavrel finds the known regions on most pixels, far more than the
  % data term alone, its energy falls, the vectorized projection gives the
  % same labels and weights up to rounding, and every picture is written.
  here = fileparts (mfilename ("fullpath"));
  addpath (fullfile (here, "..", "..", "examples"));
  outdir = tempname ();
  cleanup = onCleanup (@() remove_folder (outdir));
  n = 128;
  r = segment_labels (struct ("size", n, "iterations", 100, "outdir", outdir, "quiet", true));

  solver_right = mean (r.tavrel(:) == r.truth(:));
  data_right = mean (r.data_term(:) == r.truth(:));
  if solver_right < 0.95 || solver_right < data_right + 0.3
    error ("the solver's labels are right on %.3f of the pixels (the data term's on %.3f)", ...
           solver_right, data_right);
  endif
  e = r.energy_tavrel;
  if ! (e(end) < 0.8 * e(1) && e(end) <= min (e) * (1 + 1e-3))
    error ("the energy does not fall: first %g, last %g, least %g", e(1), e(end), min (e));
  endif
  if ! isequal (r.tavrel, r.vectorized) || r.largest_weight_difference > 1e-12
    error ("the two projections differ: %d labels, weights by %g", ...
           nnz (r.tavrel != r.vectorized), r.largest_weight_difference);
  endif
  if max (abs (r.energy_tavrel - r.energy_vectorized) ./ r.energy_tavrel) > 1e-12
    error ("the two runs' energies differ by more than rounding");
  endif
  sizes = {"clean", [n n 3]; "noisy", [n n 3]; "data_term", [n n 3]; "segmented", [n n 3];
           "overview", [300 1000 3]; "energy", [400 640 3]};
  for k = 1:rows (sizes)
    [name, want] = sizes{k, :};
    picture = imread (r.files.(name));
    if ! isequal (size (picture), want) || ! isa (picture, "uint8")
      error ("%s.png is %s of %s, want %s of uint8", name, mat2str (size (picture)), class (picture), ...
             mat2str (want));
    endif
  endfor
  disp ("tavrel_segmentation_test: passed");
endfunction

function remove_folder (folder)
  if exist (folder, "dir")
    confirm_recursive_rmdir (false, "local");
    rmdir (folder, "s");
  endif
endfunction
