function B = tavrel (A)
%TAVREL  Project every fibre of a stack onto the unit probability simplex, in place.
%   tavrel version 1.2.0, under the BSD 2-Clause license.
%
%   B = TAVREL(A) takes a real, full double array A of size d0 x d1 x d2 and
%   replaces each of its d0*d1 fibres A(i,j,:) by the Euclidean projection of
%   that fibre onto the unit probability simplex, the nearest vector whose
%   entries are all non-negative and add up to 1. B is A itself.
%
%   In place: TAVREL writes the results over the storage of the array it
%   is given and creates no array. B = TAVREL(A) is the form that always
%   gives the result, in B. TAVREL(A) with no output changes A as well
%   only where A is an ordinary full array: Octave hands TAVREL a temporary
%   full copy of an array it stores in a form of its own, and that copy
%   is what changes. These are ranges (r = 1:4 or 0:0.5:2; TAVREL(r)
%   leaves r as it was), diagonal matrices (diag(v), eye(n)) and
%   permutation matrices (the P of [L, U, P] = lu(M)).
%
%   The storage of a full array may belong to more than A: to every
%   variable assigned from it (B = A), to the source of a slice or a
%   reshape (M(5:8), A(:,:,1:3), v', reshape(A, ...), the columns of "for
%   col = M", the cells of num2cell), to a struct field or cell passed
%   directly (TAVREL(s.a) changes s.a), to a constant written in the code
%   (x = 7 inside a loop or a function shows the projected value the next
%   time round), and to Octave's own caches (an index vector from find
%   keeps indexing with its old values after TAVREL). MATLAB and Octave do
%   not say when storage is shared. The safe way: give TAVREL an array
%   that owns its storage, made by a function that allocates (zeros, ones,
%   rand, randn, cat, arithmetic on full arrays such as A*1, ...) or by an
%   explicit copy, which works for every array:
%      C = full (A);                       % ranges, diagonal and permutation matrices made full
%      if ~isempty (C), C(1) = A(1); end   % the write gives C storage of its own
%      tavrel (C);                         % C holds the result, A is kept
%   An empty array has no values to share or to write, so it needs no
%   copy (and C(1) = A(1) would fail on it).
%
%   The results are fixed bit for bit, NaN and tie cases included: every
%   value written is positive or +0. Accuracy is relative to the size of
%   the values: where |values| exceed about 2^53 (9e15) the subtraction of
%   the threshold loses everything, so TAVREL(1e17) and TAVREL(Inf) give 0,
%   not 1. A fibre that holds a NaN gives a deterministic result, but which
%   values take part depends on where the sort puts the NaN:
%   [NaN 5 0] along the third dimension gives [0 1 0], [5 NaN 0] gives
%   [0 0 0]. Remove NaN first where a defined result is needed.
%
%   Shapes: a two-dimensional A is d0 x d1 x 1, so every finite value below
%   about 2^53 in magnitude becomes 1. For more than three dimensions only
%   the first d0 x d1 x d2 block is projected; the rest is left as it was.
%   An array with no elements comes back unchanged, also when only a later
%   extent is 0 (zeros(4,4,4,0)); its first three extents are held to the
%   same limits as any other array's.
%
%   Limits: the third extent d2 is at most 40, and each of the first three
%   extents at most 2147483647. One output at most.
%
%   Threads: TAVREL runs on the calling thread, but every call sets the
%   OpenMP thread count of that thread to 16 (omp_set_num_threads(16)).
%   OpenMP parallel regions that later start from MATLAB's or Octave's
%   thread in the same OpenMP runtime (in other MEX files or libraries) then
%   run with 16 threads, whatever OMP_NUM_THREADS said at start. To set it
%   back, call omp_set_num_threads from your own code after TAVREL.
%
%   Rounding: each fibre of the result adds up to 1 within a few units of
%   rounding of its largest magnitude: |sum - 1| <= about 3 * eps *
%   max(1, max(abs(A(i,j,:)))), as measured on random fibres of 2 to 40
%   values (for 4 * randn(64, 64, 5), whose values reach about 16 in
%   magnitude, up to 3.6e-15; for rand(64, 64, 5) up to 6.7e-16).
%
%   Example:
%      A = rand(64, 64, 5);
%      tavrel(A);
%      min(A(:))                          % >= 0
%      max(max(abs(sum(A, 3) - 1)))       % rounding only, below 1e-15
%   Octave's "demo tavrel" runs a multi-label image segmentation that
%   calls TAVREL every iteration (examples/segment_labels.m).
%
%   Errors (identifier: cause):
%      tavrel:missingArgument   no argument was given
%      tavrel:tooManyOutputs    more than one output was asked for
%      tavrel:notDouble         A is not double (single, integer, logical,
%                               char, cell, struct, function handle, ...)
%      tavrel:complexArgument   A is complex
%      tavrel:sparseArgument    A is sparse
%      tavrel:fibreTooLong      the third extent of A is above 40
%      tavrel:extentTooLarge    an extent of A does not fit 32 bits
%      tavrel:moduleMissing     the compiled module is not on the path
%   A refused call leaves A unchanged.
%
%   TAVREL has no options: arguments after the first are ignored, neither
%   checked nor changed, so TAVREL(5, 'dim', 3) returns 1 and still projects
%   along the third dimension.
%
%   TAVREL is a compiled MEX module; this file holds its help text. When
%   the module (tavrel.mex in Octave, tavrel.mexa64, tavrel.mexw64 or
%   tavrel.mexmaca64 in MATLAB) sits beside it, the module is what runs.
%   Without it, calling TAVREL raises tavrel:moduleMissing. To build the
%   module, see the README of tavrel's sources: CMake, or build_tavrel.m in
%   the sources' gateway folder from the MATLAB or Octave prompt.

  error ('tavrel:moduleMissing', ...
         ['the compiled tavrel module (tavrel.%s) was not found beside %s.m; ' ...
          'build it for this platform with CMake, or with build_tavrel in the gateway ' ...
          'folder of tavrel''s sources, and put it beside this file.'], ...
         mexext (), mfilename ('fullpath'));
end

%!demo
%! % Multi-label segmentation of a made-up image by a primal-dual method,
%! % tavrel projecting every pixel's label vector each iteration, against a
%! % vectorized projection; prints the time table, writes the pictures.
%! here = fileparts (which ("tavrel"));
%! folders = {fullfile(here, "examples"), fullfile(here, "..", "examples")};
%! found = folders(cellfun (@(f) exist (fullfile (f, "segment_labels.m"), "file") == 2, folders));
%! if (isempty (found))
%!   error ("segment_labels.m is in the examples folder of tavrel's sources and of its Octave package");
%! end
%! addpath (found{1});
%! result = segment_labels ();
