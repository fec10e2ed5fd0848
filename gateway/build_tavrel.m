function build_tavrel (outdir)
%BUILD_TAVREL  Build the tavrel module from inside MATLAB or GNU Octave.
%   BUILD_TAVREL compiles the gateway and the projection kernel with MEX and
%   writes the module (tavrel.mex in Octave, tavrel.mex<arch> in MATLAB) into
%   the folder of this file, beside tavrel.m. BUILD_TAVREL(OUTDIR) writes it
%   into OUTDIR instead, with a copy of tavrel.m beside it, so that help
%   tavrel works once OUTDIR is on the path. It needs a C++17 compiler that MEX is set up for
%   (GCC, MinGW-w64 or MSVC) with OpenMP, whose runtime the module links.
%
%   The kernel's units, their flags and the flag every unit gets (the one
%   that fixes the results bit for bit) come from kernel/sources.txt, the
%   list every build reads. On x86-64 its SSE2, AVX2 and AVX-512 units are
%   compiled each with its own flags; the module picks the widest one the CPU
%   has when it first runs, so it still runs on a CPU without AVX2. On 64-bit
%   ARM (Apple silicon, ARM Linux) its NEON unit is compiled, with no extra
%   flags.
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
  if (nargin < 1)
    outdir = here;
  end
  kernel = fullfile (here, '..', 'kernel');
  % Each source with its own flags for GCC and for MSVC ('' for none).
  arch = build_architecture ();
  [kernel_units, every_unit] = kernel_sources (kernel, arch);
  units = [{fullfile(here, 'tavrel_gateway.cpp'), '', ''}; kernel_units];
  options = {['-I' kernel], ['-I' fullfile(kernel, 'src')]};
  if (~isempty (arch))
    options{end+1} = ['-DTAVREL_ARCH_' upper(arch)];
  end

  objdir = tempname ();
  mkdir (objdir);
  cleanup = onCleanup (@() remove_folder (objdir));
  if (exist ('OCTAVE_VERSION', 'builtin'))
    build_for_octave (outdir, objdir, options, units, every_unit);
  else
    build_for_matlab (outdir, objdir, options, units, every_unit);
  end
  place_help_file (here, outdir);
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

% The kernel's units for architecture arch, read from kernel/sources.txt: one
% row per unit, {source, GCC flag, MSVC flag} with '' for none; and the flag
% every unit gets (its line *), {GCC flag, MSVC flag}.
function [units, every_unit] = kernel_sources (kernel, arch)
  list_file = fullfile (kernel, 'sources.txt');
  lines = regexp (fileread (list_file), '\r?\n', 'split');
  units = cell (0, 3);
  every_unit = {'', ''};
  for k = 1:numel (lines)
    entry = strtrim (lines{k});
    if (isempty (entry) || entry(1) == '#')
      continue;
    end
    fields = regexp (entry, '\s+', 'split');
    if (numel (fields) ~= 4)
      error ('build_tavrel:sources', '%s: "%s" has %d fields, not 4', list_file, entry, numel (fields));
    end
    if (~strcmp (fields{2}, 'all') && ~strcmp (fields{2}, arch))
      continue;
    end
    if (strcmp (fields{1}, '*'))
      every_unit = {own_flag(fields{3}), own_flag(fields{4})};
      continue;
    end
    source = fullfile (kernel, strrep (fields{1}, '/', filesep ()));
    units(end+1, :) = {source, own_flag(fields{3}), own_flag(fields{4})};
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

% GCC's flags for the module: the optimisation of CMake's Release build
% (the hosts' default -O2 makes short fibres several times slower), C++17,
% OpenMP, the flag every unit gets from kernel/sources.txt (every, which
% fixes the results bit for bit), and hidden visibility, so that the module
% exports only mexFunction (which the gateway marks for export).
function flags = gcc_flags (every)
  flags = ['-O3 -DNDEBUG -std=c++17 -fopenmp ' every ' -fvisibility=hidden -fvisibility-inlines-hidden'];
end

% GCC's flags for a unit with its own flag ('' for none). MinGW GCC does not
% align the stack for AVX spills, so there the assembler turns aligned vector
% moves into unaligned ones in the units built for a wider target.
function flags = gcc_unit_flags (own)
  flags = '';
  if (~isempty (own))
    flags = [' ' own];
    if (ispc ())
      flags = [flags ' -Wa,-muse-unaligned-vector-move'];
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
function build_for_octave (outdir, objdir, options, units, every_unit)
  saved_cxxflags = getenv ('CXXFLAGS');
  saved_ldflags = getenv ('LDFLAGS');
  restore = onCleanup (@() restore_flags (saved_cxxflags, saved_ldflags));
  base_cxxflags = [without_debug_info(mkoctfile('-p', 'CXXFLAGS')) ' ' gcc_flags(every_unit{1})];
  objects = cell (1, size (units, 1));
  for k = 1:size (units, 1)
    started = report_unit (units{k, 1}, k, size (units, 1));
    setenv ('CXXFLAGS', [base_cxxflags gcc_unit_flags(units{k, 2})]);
    objects{k} = object_of (objdir, units{k, 1});
    mex ('-c', options{:}, units{k, 1}, '-o', objects{k});
    report_time (started);
  end
  setenv ('LDFLAGS', [without_debug_info(mkoctfile('-p', 'LDFLAGS')) ' -fopenmp']);
  module = fullfile (outdir, 'tavrel.mex');
  mex ('-o', module, objects{:});
  report_module (module);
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

% MATLAB's mex, with the flags of the compiler it is set up for.
function build_for_matlab (outdir, objdir, options, units, every_unit)
  compiler = mex.getCompilerConfigurations ('C++', 'Selected');
  msvc = strncmpi (compiler.ShortName, 'MSVC', 4);
  for k = 1:size (units, 1)
    if (msvc)
      flags = {['COMPFLAGS=$COMPFLAGS /std:c++17 /openmp' msvc_unit_flags(every_unit{2}) ...
                msvc_unit_flags(units{k, 3})]};
    elseif (ismac ())
      flags = {['CXXFLAGS=$CXXFLAGS ' apple_clang_flags(every_unit{1}) gcc_unit_flags(units{k, 2})]};
    else
      flags = {['CXXFLAGS=$CXXFLAGS ' gcc_flags(every_unit{1}) gcc_unit_flags(units{k, 2})]};
    end
    started = report_unit (units{k, 1}, k, size (units, 1));
    mex ('-c', '-compatibleArrayDims', options{:}, flags{:}, '-outdir', objdir, units{k, 1});
    report_time (started);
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
  mex ('-compatibleArrayDims', link{:}, '-outdir', outdir, '-output', 'tavrel', objects{:});
  report_module (fullfile (outdir, ['tavrel.' mexext()]));
end

% Apple clang's flags for the module: as gcc_flags, with OpenMP through the
% preprocessor and the header of Homebrew's libomp (only its header: the
% runtime is MATLAB's own, see matlab_openmp_runtime).
function flags = apple_clang_flags (every)
  header_dirs = {'/opt/homebrew/opt/libomp/include', '/usr/local/opt/libomp/include'};
  found = cellfun (@(dir) exist (fullfile (dir, 'omp.h'), 'file') == 2, header_dirs);
  if (~any (found))
    error ('tavrel:noOpenMPHeader', ...
           'build_tavrel: omp.h not found in %s; install it with: brew install libomp', ...
           strjoin (header_dirs, ' or '));
  end
  flags = ['-std=c++17 -Xpreprocessor -fopenmp ' every ' -I"' header_dirs{find (found, 1)} '"'];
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
