function tavrel_module_missing_test ()
  % tavrel.m alone, without the compiled module beside it: help works, and a
  % call raises tavrel:moduleMissing with a message that says what to build.
  here = fileparts (mfilename ("fullpath"));
  folder = tempname ();
  mkdir (folder);
  cleanup = onCleanup (@() remove_folder (folder));
  copyfile (fullfile (here, "..", "tavrel.m"), folder);
  addpath (folder);
  unpath = onCleanup (@() rmpath (folder));

  text = help ("tavrel");
  if isempty (strfind (text, "unit probability simplex"))
    error ("help tavrel does not show the help text: %s", text);
  endif
  a = reshape ([4 3 2 1], 1, 1, 4);
  try
    tavrel (a);
    error ("the call without a module returned");
  catch err
    if ! strcmp (err.identifier, "tavrel:moduleMissing")
      error ("raised %s (%s), want tavrel:moduleMissing", err.identifier, err.message);
    endif
    for phrase = {["tavrel." mexext()], "build_tavrel", "CMake"}
      if isempty (strfind (err.message, phrase{1}))
        error ("the message does not name %s: %s", phrase{1}, err.message);
      endif
    endfor
  end_try_catch
  assert_bits (a, reshape ([4 3 2 1], 1, 1, 4), "argument of the call without a module");
  disp ("tavrel_module_missing_test: passed");
endfunction

function remove_folder (folder)
  confirm_recursive_rmdir (false, "local");
  rmdir (folder, "s");
endfunction

% For Octave's test and pkg test (the Octave package ships this folder):
%!test tavrel_module_missing_test ()
