function build_tavrel (outdir, mode)
%BUILD_TAVREL  Build the tavrel module from inside MATLAB or GNU Octave.
%   BUILD_TAVREL compiles the gateway and the projection kernel with MEX and
%   writes the module (tavrel.mex in Octave, tavrel.mex<arch> in MATLAB) into
%   the folder of this file, beside tavrel.m. BUILD_TAVREL(OUTDIR) writes it
%   into OUTDIR instead, with a copy of tavrel.m beside it, so that help
%   tavrel works once OUTDIR is on the path. It needs a C++17 compiler that MEX is set up for
%   (GCC, MinGW-w64 or MSVC) with OpenMP, whose runtime the module links.
%
%   BUILD_TAVREL(OUTDIR, 'dry-run') prints each call of mex that it would
%   make, with the flags it would set, and compiles and writes nothing
%   (OUTDIR may be [] for the folder of this file).
%
%   The kernel's units, their flags and the flags every unit gets (the one
%   that fixes the results bit for bit, and those of an optimised build)
%   come from kernel/sources.txt, the list every build reads; a malformed
%   line there stops the build, named. On x86-64 its SSE2, AVX2 and AVX-512
%   units are compiled each with its own flags; the module picks the widest
%   one the CPU has when it first runs, so it still runs on a CPU without
%   AVX2. On 64-bit ARM (Apple silicon, ARM Linux) its NEON unit is
%   compiled, with no extra flags.
%
%   On macOS, MATLAB's mex uses Apple's clang, which has OpenMP only through
%   -Xpreprocessor -fopenmp and ships no OpenMP header or runtime: the
%   module takes omp.h from Homebrew's libomp and links the OpenMP runtime
%   that MATLAB itself loads, from matlabroot/sys/os/<arch>, since a second
%   copy of that runtime in MATLAB's process aborts it.
%
%   MATLAB builds the module in its 32-bit array dimension mode
%   (-compatibleArrayDims), whose extents the gateway reads.
%
%   See also TAVREL.

  here = fileparts (mfilename ('fullpath'));
  if (nargin < 1 || isempty (outdir))
    outdir = here;
  end
  if (nargin < 2)
    mode = '';
  end
  if (~any (strcmp (mode, {'', 'dry-run'})))
    error ('build_tavrel:mode', 'build_tavrel: unknown mode ''%s''; the only mode is ''dry-run''', mode);
  end
  dry_run = strcmp (mode, 'dry-run');
  kernel = fullfile (here, '..', 'kernel');
  % Each source with its own flags for GCC and for MSVC ('' for none).
  arch = build_architecture ();
  [kernel_units, flags] = kernel_sources (kernel, arch);
  units = [{fullfile(here, 'tavrel_gateway.cpp'), '', ''}; kernel_units];
  options = {['-I' kernel], ['-I' fullfile(kernel, 'src')]};
  if (~isempty (arch))
    options{end+1} = ['-DTAVREL_ARCH_' upper(arch)];
  end

  objdir = tempname ();
  mkdir (objdir);
  cleanup = onCleanup (@() remove_folder (objdir));
  if (exist ('OCTAVE_VERSION', 'builtin'))
    build_for_octave (outdir, objdir, options, units, flags, dry_run);
  else
    build_for_matlab (outdir, objdir, options, units, flags, dry_run);
  end
  if (~dry_run)
    place_help_file (here, outdir);
  end
end

% Copies tavrel.m, which holds the module's help, beside the module: hosts
% read a MEX file's help only from an .m file in its own folder.
function place_help_file (here, outdir)
  if (~same_folder (here, outdir))
    copyfile (fullfile (here, 'tavrel.m'), fullfile (outdir, 'tavrel.m'));
  end
end

% True when two paths, relative or absolute, name one folder.
function same = same_folder (a, b)
  started_in = pwd ();
  back = onCleanup (@() cd (started_in));
  cd (a);
  a = pwd ();
  cd (started_in);
  cd (b);
  same = strcmp (a, pwd ());
end

% Removes the folder of object files, without asking.
function remove_folder (folder)
  if (exist ('OCTAVE_VERSION', 'builtin'))
    confirm_recursive_rmdir (false, 'local');
  end
  rmdir (folder, 's');
end

% The architecture the module is built for, as kernel/sources.txt names it:
% 'x86_64', 'aarch64', or '' for any other.
function arch = build_architecture ()
  if (exist ('OCTAVE_VERSION', 'builtin'))
    host = computer ();
    if (strncmp (host, 'x86_64', 6))
      arch = 'x86_64';
    elseif (strncmp (host, 'aarch64', 7) || strncmp (host, 'arm64', 5))
      arch = 'aarch64';
    else
      arch = '';
    end
  else
    switch (computer ('arch'))
      case {'win64', 'glnxa64', 'maci64'}
        arch = 'x86_64';
      case 'maca64'
        arch = 'aarch64';
      otherwise
        arch = '';
    end
  end
end

% The kernel's units for architecture arch, read from kernel/sources.txt as
% its header says: one row per unit (its lines unit of all and of arch),
% {source, GCC flag, MSVC flag} with '' for none; and the flags of its lines
% of flags, flags.gcc and flags.msvc, each with a field per kind (flags,
% flags_release, flags_mingw) that holds that kind's flags in order, joined
% by spaces. A line of another architecture is skipped, a malformed one
% stops the build.
function [units, flags] = kernel_sources (kernel, arch)
  list_file = fullfile (kernel, 'sources.txt');
  lines = regexp (fileread (list_file), '\r?\n', 'split');
  units = cell (0, 3);
  kinds = struct ('flags', {{}}, 'flags_release', {{}}, 'flags_mingw', {{}});
  flags = struct ('gcc', kinds, 'msvc', kinds);
  for k = 1:numel (lines)
    entry = strtrim (lines{k});
    if (isempty (entry) || entry(1) == '#')
      continue;
    end
    [fields, problem] = source_line_fields (entry);
    if (~isempty (problem))
      error ('build_tavrel:sources', '%s:%d: "%s": %s', list_file, k, entry, problem);
    end
    [kind, line_arch, path, gcc, msvc] = fields{:};
    if (~strcmp (line_arch, 'all') && ~strcmp (line_arch, arch))
      continue;
    end
    switch (kind)
      case 'unit'
        source = fullfile (kernel, strrep (path, '/', filesep ()));
        units(end+1, :) = {source, own_flag(gcc), own_flag(msvc)};
      case {'flags', 'flags-release', 'flags-mingw'}
        field = strrep (kind, '-', '_');
        flags.gcc.(field) = [flags.gcc.(field), {gcc}];
        flags.msvc.(field) = [flags.msvc.(field), {msvc}];
    end
  end
  for column = {'gcc', 'msvc'}
    for field = fieldnames (kinds)'
      given = flags.(column{1}).(field{1});
      flags.(column{1}).(field{1}) = strjoin (given(~strcmp (given, '-')), ' ');
    end
  end
end

% The five fields of a line of sources.txt that is not a comment, and '';
% or, for a malformed line, what is wrong with it.
function [fields, problem] = source_line_fields (entry)
  fields = {};
  problem = '';
  if (isempty (regexp (entry, '^[A-Za-z0-9_./:=+,* \t-]+$', 'once')))
    problem = 'holds a character no field may hold (letters, digits and _ . / : = + , - only, and * for every unit)';
    return;
  end
  fields = regexp (entry, '\s+', 'split');
  if (numel (fields) ~= 5)
    problem = sprintf ('has %d fields, not 5 (kind, architecture, path, GCC flag, MSVC flag)', numel (fields));
  elseif (~any (strcmp (fields{1}, {'unit', 'library-unit', 'flags', 'flags-release', 'flags-mingw'})))
    problem = sprintf ('unknown kind "%s" (unit, library-unit, flags, flags-release or flags-mingw)', fields{1});
  elseif (~any (strcmp (fields{2}, {'all', 'x86_64', 'aarch64'})))
    problem = sprintf ('unknown architecture "%s" (all, x86_64 or aarch64)', fields{2});
  elseif (any (strcmp (fields{1}, {'unit', 'library-unit'})) && any (fields{3} == '*'))
    problem = sprintf ('a unit needs a path, not "%s"', fields{3});
  elseif (strncmp (fields{1}, 'flags', 5) && ~strcmp (fields{3}, '*'))
    problem = sprintf ('a line of flags is for every unit: its path is *, not "%s"', fields{3});
  elseif (any (fields{4} == '*') || any (fields{5} == '*'))
    problem = 'a flag cannot hold *';
  end
end

% A flag field of kernel/sources.txt: '-' stands for none.
function flag = own_flag (field)
  if (strcmp (field, '-'))
    flag = '';
  else
    flag = field;
  end
end

% GCC's flags for the module: those of every unit and of an optimised build
% from kernel/sources.txt, and OpenMP, which the gateway uses.
function flags = gcc_flags (source_flags)
  flags = [source_flags.gcc.flags_release ' ' source_flags.gcc.flags ' -fopenmp'];
end

% GCC's flags for a unit with its own flag ('' for none). MinGW GCC adds the
% flags of kernel/sources.txt's lines flags-mingw to such a unit.
function flags = gcc_unit_flags (own, source_flags)
  flags = '';
  if (~isempty (own))
    flags = [' ' own];
    if (ispc () && ~isempty (source_flags.gcc.flags_mingw))
      flags = [flags ' ' source_flags.gcc.flags_mingw];
    end
  end
end

% MSVC's flags for a unit with its own flag ('' for none).
function flags = msvc_unit_flags (own)
  flags = '';
  if (~isempty (own))
    flags = [' ' own];
  end
end

% The object file of a source in objdir.
function object = object_of (objdir, source)
  [~, name] = fileparts (source);
  if (ispc ())
    object = fullfile (objdir, [name '.obj']);
  else
    object = fullfile (objdir, [name '.o']);
  end
end

% Octave's mex (mkoctfile --mex) takes extra compiler flags from the
% environment; they are set for the build only and restored after it.
function build_for_octave (outdir, objdir, options, units, flags, dry_run)
  saved_cxxflags = getenv ('CXXFLAGS');
  saved_ldflags = getenv ('LDFLAGS');
  restore = onCleanup (@() restore_flags (saved_cxxflags, saved_ldflags));
  base_cxxflags = [without_debug_info(mkoctfile('-p', 'CXXFLAGS')) ' ' gcc_flags(flags)];
  objects = cell (1, size (units, 1));
  for k = 1:size (units, 1)
    objects{k} = object_of (objdir, units{k, 1});
    compile_unit (dry_run, units{k, 1}, k, size (units, 1), ...
                  {'CXXFLAGS', [base_cxxflags gcc_unit_flags(units{k, 2}, flags)]}, ...
                  [{'-c'}, options, {units{k, 1}, '-o', objects{k}}]);
  end
  module = fullfile (outdir, 'tavrel.mex');
  run_mex (dry_run, {'LDFLAGS', [without_debug_info(mkoctfile('-p', 'LDFLAGS')) ' -fopenmp']}, ...
           [{'-o', module}, objects]);
  if (~dry_run)
    report_module (module);
  end
end

% Octave's default flags carry -g, which makes the module some twenty times
% larger; a user's build leaves the debug information out.
function flags = without_debug_info (flags)
  flags = regexprep (flags, '(^|\s)-g\S*', ' ');
end

function restore_flags (cxxflags, ldflags)
  setenv ('CXXFLAGS', cxxflags);
  setenv ('LDFLAGS', ldflags);
end

% MATLAB's mex, with the flags of the compiler it is set up for. OpenMP is
% given to every unit, as the gateway needs it.
function build_for_matlab (outdir, objdir, options, units, flags, dry_run)
  compiler = mex.getCompilerConfigurations ('C++', 'Selected');
  msvc = strncmpi (compiler.ShortName, 'MSVC', 4);
  for k = 1:size (units, 1)
    if (msvc)
      unit_flags = {['COMPFLAGS=$COMPFLAGS ' flags.msvc.flags_release ' /openmp' ...
                     msvc_unit_flags(flags.msvc.flags) msvc_unit_flags(units{k, 3})]};
    elseif (ismac ())
      unit_flags = {['CXXFLAGS=$CXXFLAGS ' apple_clang_flags(flags) gcc_unit_flags(units{k, 2}, flags)]};
    else
      unit_flags = {['CXXFLAGS=$CXXFLAGS ' gcc_flags(flags) gcc_unit_flags(units{k, 2}, flags)]};
    end
    compile_unit (dry_run, units{k, 1}, k, size (units, 1), {}, ...
                  [{'-c', '-compatibleArrayDims'}, options, unit_flags, {'-outdir', objdir, units{k, 1}}]);
  end
  objects = cellfun (@(source) object_of (objdir, source), units(:, 1)', 'UniformOutput', false);
  if (msvc)
    link = {};
  elseif (ismac ())
    link = {['LDFLAGS=$LDFLAGS "' matlab_openmp_runtime() '"']};
  elseif (ispc ())
    % MinGW-w64: the C++ and OpenMP runtimes go into the module, so that no
    % MinGW DLL has to be shipped beside it.
    link = {'LDFLAGS=$LDFLAGS -fopenmp -static'};
  else
    link = {'LDFLAGS=$LDFLAGS -fopenmp'};
  end
  run_mex (dry_run, {}, [{'-compatibleArrayDims'}, link, {'-outdir', outdir, '-output', 'tavrel'}, objects]);
  if (~dry_run)
    report_module (fullfile (outdir, ['tavrel.' mexext()]));
  end
end

% Compiles unit k of count, source, by mex with args and the environment
% variables of env set (see run_mex), saying which and how long it took.
function compile_unit (dry_run, source, k, count, env, args)
  if (dry_run)
    run_mex (dry_run, env, args);
    return;
  end
  started = report_unit (source, k, count);
  run_mex (dry_run, env, args);
  report_time (started);
end

% Runs mex with args, having set the environment variables of env ({name,
% value, ...}); in a dry run prints the call instead, after those settings.
function run_mex (dry_run, env, args)
  if (dry_run)
    settings = cellfun (@(name, value) sprintf ('%s=''%s'' ', name, value), env(1:2:end), env(2:2:end), ...
                        'UniformOutput', false);
    fprintf ('build_tavrel: would run %smex %s\n', [settings{:}], strjoin (args, ' '));
    return;
  end
  for k = 1:2:numel (env)
    setenv (env{k}, env{k + 1});
  end
  mex (args{:});
end

% Apple clang's flags for the module: as gcc_flags, with OpenMP through the
% preprocessor and the header of Homebrew's libomp (only its header: the
% runtime is MATLAB's own, see matlab_openmp_runtime).
function flags = apple_clang_flags (source_flags)
  header_dirs = {'/opt/homebrew/opt/libomp/include', '/usr/local/opt/libomp/include'};
  found = cellfun (@(dir) exist (fullfile (dir, 'omp.h'), 'file') == 2, header_dirs);
  if (~any (found))
    error ('tavrel:noOpenMPHeader', ...
           'build_tavrel: omp.h not found in %s; install it with: brew install libomp', ...
           strjoin (header_dirs, ' or '));
  end
  flags = [source_flags.gcc.flags_release ' ' source_flags.gcc.flags ' -Xpreprocessor -fopenmp -I"' ...
           header_dirs{find (found, 1)} '"'];
end

% The OpenMP runtime that MATLAB ships and loads itself, in
% matlabroot/sys/os/<arch>: LLVM's (libomp.dylib) or Intel's (libiomp5.dylib).
function runtime = matlab_openmp_runtime ()
  folder = fullfile (matlabroot (), 'sys', 'os', computer ('arch'));
  for name = {'libomp.dylib', 'libiomp5.dylib'}
    runtime = fullfile (folder, name{1});
    if (exist (runtime, 'file') == 2)
      return;
    end
  end
  error ('tavrel:noOpenMPRuntime', ...
         'build_tavrel: MATLAB''s OpenMP runtime (libomp.dylib or libiomp5.dylib) not found in %s', folder);
end

% Says which source is being compiled, and which of how many: each vector
% unit takes from a few seconds to over a minute, by the machine. Returns
% the time it started, for report_time.
function started = report_unit (source, k, count)
  [~, name, ext] = fileparts (source);
  fprintf ('build_tavrel: compiling %s%s (%d of %d) ... ', name, ext, k, count);
  if (exist ('OCTAVE_VERSION', 'builtin'))
    fflush (stdout);
  else
    drawnow ();
  end
  started = tic ();
end

function report_time (started)
  fprintf ('%.1f s\n', toc (started));
end

% Says where the module went and how to use it.
function report_module (module)
  fprintf ('build_tavrel: wrote %s\n', module);
  fprintf ('build_tavrel: add its folder to the path (addpath), then try help tavrel\n');
end
