function tavrel_safe_copy_test ()
  % The documented safe way to keep an input: give tavrel a copy that owns
  % its storage (C = full (A); if ~isempty (C), C(1) = A(1); end, the idiom
  % of fresh_copy). Each source below shares its storage
  % with other arrays or with the code when passed directly; through the copy
  % it stays intact over repeated calls.
  calls = 3;
  for call = 1:calls
    % A contiguous slice of a matrix.
    M = magic (4);
    projected = tavrel (fresh_copy (M(5:8)));
    assert_bits (M, magic (4), sprintf ("call %d: source of a slice", call));
    assert_bits (projected, [1 1 1 1], sprintf ("call %d: projected slice", call));

    % Pages of a stack.
    A = reshape (1:12, 2, 2, 3);
    tavrel (fresh_copy (A(:, :, 1:2)));
    assert_bits (A, reshape (1:12, 2, 2, 3), sprintf ("call %d: source of pages", call));

    % A constant written in a function's code.
    [first, projected] = project_constant ();
    assert_bits (first, reshape ([3 1 4 1 5 9 2 6], 2, 2, 2), sprintf ("call %d: function constant", call));
    assert_bits (projected, reshape ([0 0 1 0 1 1 0 1], 2, 2, 2), sprintf ("call %d: its projection", call));

    % A constant written in a loop.
    x = 7;
    tavrel (fresh_copy (x));
    assert_bits (x, 7, sprintf ("call %d: loop constant", call));

    % An index vector from find.
    v = [10 20 30];
    idx = find ([0 1 1]);
    tavrel (fresh_copy (idx));
    assert_bits (idx, [2 3], sprintf ("call %d: find result", call));
    assert_bits (v(idx), [20 30], sprintf ("call %d: indexing with the find result", call));
  endfor

  % The copy works for every array: the call with no output then changes
  % the copy itself, also for the arrays Octave stores in a form of its own,
  % and an empty array comes through the idiom unchanged.
  [~, ~, permutation] = lu ([1 2; 3 4]);
  cases = {1:4, diag([2 3]), eye(3), permutation, find([0 1 1]), zeros(0, 3, 5), reshape(1:8, 2, 2, 2)};
  for k = 1:numel (cases)
    a = cases{k};
    kept = full (a);
    c = fresh_copy (a);
    want = tavrel (full (a) * 1);
    tavrel (c);
    assert_bits (c, want, [typeinfo(a) ": the copy, projected in place"]);
    assert_bits (full (a), kept, [typeinfo(a) ": the source"]);
  endfor
  disp ("tavrel_safe_copy_test: passed");
endfunction

function [before, projected] = project_constant ()
  % Projects a copy of a constant of this function's code; BEFORE is the
  % constant as this call found it.
  A = reshape ([3 1 4 1 5 9 2 6], 2, 2, 2);
  before = A;
  C = A;
  C(1) = A(1);
  projected = tavrel (C);
endfunction

% For Octave's test and pkg test (the Octave package ships this folder):
%!test tavrel_safe_copy_test ()
