function B = tavrel (A)
%TAVREL  Project every fibre of a stack onto the unit probability simplex, in place.
%   tavrel version 1.3.1, under the BSD 2-Clause license.
%
%   B = TAVREL(A) takes a real, full double array A of size d0 x d1 x d2 and
%   replaces each of its d0*d1 fibres A(i,j,:) by the Euclidean projection of
%   that fibre onto the unit probability simplex, the nearest vector whose
%   entries are all non-negative and add up to 1. B is A itself. The results
%   are fixed bit for bit, ties and NaN included.
%
%   Example:
%      A = 4 * randn (64, 64, 5);
%      tavrel (A);                        % A's own storage now holds the result
%      min (A(:))                         % >= 0
%      max (max (abs (sum (A, 3) - 1)))   % rounding only, below 4e-15
%
%   In place: TAVREL writes over the storage of the array it is given, and
%   every variable that shares that storage changes with it: B = A, a slice
%   or reshape of another array, a constant written in the code. Ranges
%   (1:4), diagonal and permutation matrices reach TAVREL as a temporary
%   copy, so TAVREL(r) leaves them as they were: B = TAVREL(A) is the form
%   that always gives the result. The safe call gives TAVREL an array that
%   owns its storage, one made by zeros, rand, cat or arithmetic, or this
%   copy, which works for every array:
%      C = full (A);                       % ranges, diagonal and permutation matrices made full
%      if ~isempty (C), C(1) = A(1); end   % the write gives C storage of its own
%      tavrel (C);                         % C holds the result, A is kept
%   docs/matlab.md in tavrel's sources lists what may share storage.
%
%   Limits:
%   - The third extent d2 is at most 40; d0 and d1 at most 2147483647. A
%     two-dimensional A is d0 x d1 x 1. Past the third dimension only the
%     first d0 x d1 x d2 block is projected. An array with no elements comes
%     back unchanged.
%   - Rounding: each fibre adds up to 1 within 8 * eps * m, m the larger of
%     1 and its largest magnitude (measured on random fibres of 1 to 40
%     values). Where the values are equal or nearly so, all of them take
%     part and the error grows with the length n: up to about 6.5 * n * eps
%     * m (250 eps at 40 values). A value of a two-dimensional A becomes 1
%     within eps * m: TAVREL(-0.001) is 0.99999999999999989. Beyond about
%     2^53 in magnitude the threshold's subtraction loses everything:
%     TAVREL(1e17) and TAVREL(Inf) give 0.
%   - A fibre that holds a NaN gives a fixed result that is no projection:
%     its values may exceed 1 ([2 0 NaN 4 -4] along the third dimension
%     gives [1 0 0 3 0]) or be Inf ([2 7 NaN Inf -6] gives [0 1 0 Inf 0]),
%     and its sum may be anything from 0 up. Remove NaN first:
%     A(isnan(A)) = -Inf leaves those values out (they become 0, the others
%     are projected as if they were not there; a fibre of NaN alone gives
%     zeros), A(isnan(A)) = 0 counts them as 0.
%   - Every call sets the OpenMP thread count of the calling thread to 16:
%     OpenMP regions that later start from it (in other MEX files) run with
%     16 threads. Call omp_set_num_threads from your own code to set it back.
%   - One argument, one output; arguments after the first are ignored, not
%     checked (there are no options).
%
%   Errors (identifier: cause), each leaving A unchanged:
%      tavrel:missingArgument   no argument was given
%      tavrel:tooManyOutputs    more than one output was asked for
%      tavrel:notDouble         A is not double (single, integer, logical, ...)
%      tavrel:complexArgument   A is complex
%      tavrel:sparseArgument    A is sparse
%      tavrel:fibreTooLong      the third extent of A is above 40
%      tavrel:extentTooLarge    an extent of A does not fit 32 bits
%      tavrel:moduleMissing     the compiled module is not beside this file
%
%   TAVREL is a compiled MEX module (tavrel.mex in Octave, tavrel.mexa64,
%   tavrel.mexw64 or tavrel.mexmaca64 in MATLAB); this file holds its help
%   and runs only where the module is missing. Build the module with CMake,
%   or with build_tavrel in the gateway folder of tavrel's sources.

  error ('tavrel:moduleMissing', ...
         ['the compiled tavrel module (tavrel.%s) was not found beside %s.m; ' ...
          'build it for this platform with CMake, or with build_tavrel in the gateway ' ...
          'folder of tavrel''s sources, and put it beside this file.'], ...
         mexext (), mfilename ('fullpath'));
end

%!demo
%! % Multi-label segmentation of a made-up image by a primal-dual method,
%! % tavrel projecting every pixel's label vector each iteration, beside a
%! % vectorized projection: prints the times and, where there is a display,
%! % shows the pictures; 128 x 128 pixels, under 10 s. The full size, with
%! % the pictures kept, from the examples folder:
%! % segment_labels (struct ("size", 256, "outdir", "segmentation"))
%! here = fileparts (which ("tavrel"));
%! folders = {fullfile(here, "examples"), fullfile(here, "..", "examples")};
%! found = folders(cellfun (@(f) exist (fullfile (f, "segment_labels.m"), "file") == 2, folders));
%! if (isempty (found))
%!   error ("segment_labels.m is in the examples folder of tavrel's sources and of its Octave package");
%! end
%! saved_path = path ();
%! restore_path = onCleanup (@() path (saved_path));
%! addpath (found{1});
%! outdir = tempname ();
%! mkdir (outdir);
%! remove_pictures = onCleanup (@() cellfun (@(step) step (), ...
%!   {@() cellfun(@delete, glob (fullfile (outdir, "*.png"))), @() rmdir(outdir)}));
%! result = segment_labels (struct ("size", 128, "outdir", outdir));
%! if (have_window_system ())
%!   figure ("name", "tavrel demo: segmentation");
%!   imshow (imread (result.files.overview));
%!   figure ("name", "tavrel demo: energy");
%!   imshow (imread (result.files.energy));
%! end
