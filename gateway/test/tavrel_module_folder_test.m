function tavrel_module_folder_test (folder)
  % A built module's folder holds its help file: with that folder alone on
  % the path, help tavrel shows the help text and its version, and tavrel
  % runs the module of that folder. FOLDER is the folder to check; without
  % it, the folder of the tavrel found on the path (the CMake build's).
  % CTest's octave.build_tavrel runs it on the folder build_tavrel wrote.
  if nargin < 1
    folder = fileparts (which ("tavrel"));
  endif
  saved_path = path ();
  restore = onCleanup (@() path (saved_path));
  % Leave out every other folder that holds a tavrel, such as the sources'
  % gateway folder, whose tavrel.m would answer help in its place.
  for entry = strsplit (path (), pathsep ())
    if ! strcmp (entry{1}, folder) && (exist (fullfile (entry{1}, "tavrel.m"), "file")
                                      || exist (fullfile (entry{1}, ["tavrel." mexext()]), "file"))
      rmpath (entry{1});
    endif
  endfor
  addpath (folder);

  if exist (fullfile (folder, "tavrel.m"), "file") != 2
    error ("%s holds no tavrel.m beside its module", folder);
  endif
  module = which ("tavrel");
  if ! strcmp (module, fullfile (folder, ["tavrel." mexext()]))
    error ("tavrel resolves to %s, not to the module in %s", module, folder);
  endif
  text = help ("tavrel");
  for phrase = {"unit probability simplex", "tavrel version "}
    if isempty (strfind (text, phrase{1}))
      error ("help tavrel from %s does not show \"%s\": %s", folder, phrase{1}, text);
    endif
  endfor
  assert_bits (tavrel (fibre ([4 3 2 1])), fibre ([1 0 0 0]), "the module of the folder");
  disp ("tavrel_module_folder_test: passed");
endfunction
