function tavrel_demo_test ()
  % demo tavrel, from a folder laid out as the Octave package installs it
  % (the module and tavrel.m, examples/ below them): it runs the
  % segmentation to its end, and afterwards its folder of pictures is gone
  % and the path is as it was, also when the example fails.
  here = fileparts (mfilename ("fullpath"));
  folder = tempname ();
  mkdir (fullfile (folder, "examples"));
  remove = onCleanup (@() remove_folder (folder));
  module = which ("tavrel");
  copyfile (module, folder);
  copyfile (fullfile (fileparts (module), "tavrel.m"), folder);
  saved_path = path ();
  restore = onCleanup (@() path (saved_path));
  addpath (folder);

  copyfile (fullfile (here, "..", "..", "examples", "segment_labels.m"), fullfile (folder, "examples"));
  shown = run_demo ("the segmentation");
  if isempty (strfind (shown, "same labels from both: yes"))
    error ("demo tavrel did not run the segmentation to its end:\n%s", shown);
  endif

  % An example that fails once the demo has made its folder.
  fid = fopen (fullfile (folder, "examples", "segment_labels.m"), "w");
  fprintf (fid, "function result = segment_labels (options)\n");
  fprintf (fid, "  printf ('  pictures: %%s\\n', options.outdir);\n");
  fprintf (fid, "  error ('segment_labels made to fail');\n");
  fprintf (fid, "end\n");
  fclose (fid);
  clear segment_labels;
  shown = run_demo ("a failing example");
  if isempty (strfind (shown, "made to fail"))
    error ("demo tavrel did not run the failing example:\n%s", shown);
  endif
  disp ("tavrel_demo_test: passed");
endfunction

% Runs demo tavrel and checks what it leaves: the path as before and no
% folder of pictures. Returns what it printed.
function shown = run_demo (what)
  before = path ();
  shown = evalc ("demo tavrel");
  if ! strcmp (path (), before)
    error ("demo tavrel with %s left the path changed", what);
  endif
  pictures = regexp (shown, "pictures: (\\S+)", "tokens", "once");
  if isempty (pictures)
    error ("demo tavrel with %s did not say where its pictures went:\n%s", what, shown);
  endif
  if exist (pictures{1}, "dir")
    error ("demo tavrel with %s left its folder %s", what, pictures{1});
  endif
endfunction

function remove_folder (folder)
  confirm_recursive_rmdir (false, "local");
  rmdir (folder, "s");
endfunction
