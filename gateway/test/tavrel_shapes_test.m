function tavrel_shapes_test ()
  % The argument's own storage is replaced, whatever its shape: no output,
  % shared storage, 2-D, 4-D, empty and the longest fibre.

  % No output asked: the argument itself changes.
  a = fibre ([4 3 2 1]);
  tavrel (a);
  assert_bits (a, fibre ([1 0 0 0]), "no output");

  % B = A shares A's storage, so projecting A changes B too; a copy with
  % storage of its own keeps the input.
  a = fibre ([0 0 0 0]);
  shared = a;
  kept = fresh_copy (a);
  b = tavrel (a);
  assert_bits (shared, fibre ([0.25 0.25 0.25 0.25]), "shared storage");
  assert_bits (kept, fibre ([0 0 0 0]), "own storage");
  assert_bits (b, a, "result is the argument");

  % Arrays that Octave stores in a form of its own (a range, a diagonal or
  % a permutation matrix) reach the module as a temporary full copy: the
  % call with no output leaves them as they were, and B = tavrel(A) gives
  % the result.
  [~, ~, permutation] = lu ([1 2; 3 4]);
  for special = {1:4, 0:0.5:2, diag([2 3]), eye(3), permutation}
    a = special{1};
    want = tavrel (fresh_copy (a));
    tavrel (a);
    assert_bits (full (a), full (special{1}), [typeinfo(a) " after tavrel with no output"]);
    assert_bits (tavrel (a), want, [typeinfo(a) " (result)"]);
  endfor

  % Arguments after the first are ignored and left as they were: they are
  % no options.
  a = fibre ([10 0 0]);
  extra = fibre ([0 0 0]);
  assert_bits (tavrel (a, extra, "x"), fibre ([1 0 0]), "extra arguments (result)");
  assert_bits (extra, fibre ([0 0 0]), "extra arguments (second argument)");
  assert_bits (tavrel (5, "dim", 3), 1, "an option-like argument");

  % Two dimensions: one value per fibre, and every value becomes 1.
  assert_bits (tavrel (zeros (4, 4, 1)), ones (4, 4), "4 x 4 x 1");
  assert_bits (tavrel (reshape (-3:2, 2, 3)), ones (2, 3), "2 x 3");

  % Four dimensions: only the first d0 x d1 x d2 block is projected.
  a = zeros (2, 2, 3, 2);
  a(:, :, :, 2) = 7;
  want = a;
  want(:, :, :, 1) = 1/3;
  tavrel (a);
  assert_bits (a, want, "2 x 2 x 3 x 2");

  % Empty arguments come back unchanged, with their size, also when only an
  % extent past the third is 0: such an array has no values to project.
  for dims = {[0 0], [0 3], [3 0], [0 3 2], [3 0 2], [2 2 0], [1 0 40], ...
              [1 1 1 0], [4 4 4 0], [40 40 40 0], [2 3 4 0 5], [2 2 2 2 0], ...
              [2^31-1 0 2], [0 2^31-1 40]}
    e = zeros (dims{1});
    assert_bits (tavrel (e), e, ["empty " mat2str(dims{1})]);
  endfor

  % The longest fibre the module takes.
  a = fibre (0:39);
  want = fibre ([zeros(1, 39) 1]);
  assert_bits (tavrel (a), want, "1 x 1 x 40");
  disp ("tavrel_shapes_test: passed");
endfunction

% For Octave's test and pkg test (the Octave package ships this folder):
%!test tavrel_shapes_test ()
