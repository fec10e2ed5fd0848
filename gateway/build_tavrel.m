function build_tavrel (outdir)
%BUILD_TAVREL  Build the tavrel module from inside MATLAB or GNU Octave.
%   BUILD_TAVREL compiles the gateway and the projection kernel with MEX and
%   writes the module (tavrel.mex in Octave, tavrel.mex<arch> in MATLAB) into
%   the folder of this file, beside tavrel.m. BUILD_TAVREL(OUTDIR) writes it
%   into OUTDIR instead. It needs a C++17 compiler that MEX is set up for
%   (GCC, MinGW-w64 or MSVC) with OpenMP, whose runtime the module links.
%
%   MATLAB builds the module in its 32-bit array dimension mode
%   (-compatibleArrayDims), whose extents the gateway reads.
%
%   See also TAVREL.

  here = fileparts (mfilename ("fullpath"));
  if (nargin < 1)
    outdir = here;
  end
  kernel = fullfile (here, "..", "kernel");
  sources = {fullfile(here, "tavrel_gateway.cpp"), ...
             fullfile(kernel, "fibre_projection.cpp"), ...
             fullfile(kernel, "fibre_projection_exact.cpp"), ...
             fullfile(kernel, "fibre_sort.cpp")};
  include = ["-I" kernel];

  if (exist ("OCTAVE_VERSION", "builtin"))
    build_for_octave (outdir, include, sources);
  else
    build_for_matlab (outdir, include, sources);
  end
end

% GCC's flags for the module: C++17, OpenMP, and no fused multiply-add, since
% the kernel's results are fixed bit for bit.
function flags = gcc_flags ()
  flags = "-std=c++17 -fopenmp -ffp-contract=off";
end

% Octave's mex (mkoctfile --mex) takes extra compiler flags from the
% environment; they are set for the build only.
function build_for_octave (outdir, include, sources)
  saved = {getenv("CXXFLAGS"), getenv("LDFLAGS")};
  unwind_protect
    setenv ("CXXFLAGS", [mkoctfile("-p", "CXXFLAGS") " " gcc_flags()]);
    setenv ("LDFLAGS", [mkoctfile("-p", "LDFLAGS") " -fopenmp"]);
    mex (include, "-o", fullfile (outdir, "tavrel.mex"), sources{:});
  unwind_protect_cleanup
    setenv ("CXXFLAGS", saved{1});
    setenv ("LDFLAGS", saved{2});
  end_unwind_protect
end

% MATLAB's mex, with the flags of the compiler it is set up for.
function build_for_matlab (outdir, include, sources)
  compiler = mex.getCompilerConfigurations ("C++", "Selected");
  if (strncmpi (compiler.ShortName, "MSVC", 4))
    flags = {"COMPFLAGS=$COMPFLAGS /std:c++17 /openmp"};
  else
    flags = {["CXXFLAGS=$CXXFLAGS " gcc_flags()], "LDFLAGS=$LDFLAGS -fopenmp"};
  end
  mex ("-compatibleArrayDims", include, flags{:}, "-outdir", outdir, "-output", "tavrel", sources{:});
end
