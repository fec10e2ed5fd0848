%TAVREL  Project every fibre of a stack onto the unit probability simplex, in place.
%   tavrel version @PROJECT_VERSION@, under the BSD 2-Clause license.
%
%   B = TAVREL(A) takes a real, full double array A of size d0 x d1 x d2 and
%   replaces each of its d0*d1 fibres A(i,j,:) by the Euclidean projection of
%   that fibre onto the unit probability simplex, the nearest vector whose
%   entries are all non-negative and add up to 1. B is A itself.
%
%   In place: TAVREL writes the results over A's own storage and creates no
%   array. TAVREL(A) with no output therefore changes A as well. Every
%   variable that shares A's storage sees the change: after B = A; TAVREL(A);
%   B holds the projected values too, because MATLAB and Octave share the
%   storage of B = A until one of them is written. To keep the input, take
%   a copy with storage of its own first (C = A; C(1) = A(1);). In Octave a
%   range such as 1:5 and a diagonal matrix such as eye(3) keep no full
%   array of their values: B gets the result and A stays as it was.
%
%   The results are fixed bit for bit, NaN and tie cases included: every
%   value written is positive or +0. A fibre whose projection meets a NaN
%   becomes all zeros.
%
%   Shapes: a two-dimensional A is d0 x d1 x 1, so every value becomes 1.
%   For more than three dimensions only the first d0 x d1 x d2 block is
%   projected; the rest is left as it was. An empty A comes back unchanged.
%
%   Limits: the third extent d2 is at most 40, and each of the first three
%   extents at most 2147483647.
%
%   Example:
%      A = rand(64, 64, 5);
%      tavrel(A);
%      min(A(:))                          % >= 0
%      max(max(abs(sum(A, 3) - 1)))       % about 1e-16
%
%   Errors (identifier: cause):
%      tavrel:missingArgument   no argument was given
%      tavrel:notDouble         A is not double (single, integer, logical,
%                               char, cell, struct, function handle, ...)
%      tavrel:complexArgument   A is complex
%      tavrel:sparseArgument    A is sparse
%      tavrel:fibreTooLong      the third extent of A is above 40
%      tavrel:extentTooLarge    an extent of A does not fit 32 bits
%   A refused call leaves A unchanged. Arguments after the first are ignored.
%
%   TAVREL is a MEX module; this file holds its help text only. Build it
%   with CMake or with BUILD_TAVREL.
%
%   See also BUILD_TAVREL.
