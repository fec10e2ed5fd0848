function tavrel_results_test ()
  % Projected fibres, bit for bit, for inputs whose exact results are known:
  % ties, NaNs, infinities, absorption and one-value fibres.
  cases = {
    % name                  input                    expected
    "descending_tie",       [4 3 2 1],               [1 0 0 0]
    "all_zero",             [0 0 0 0],               [0.25 0.25 0.25 0.25]
    "five_equal",           [5 5 5 5 5],             repmat(5 - 24/5, 1, 5)
    "already_on_simplex",   [0.2 0.3 0.5],           [0.2 0.3 0.5]
    "one_large",            [10 0 0],                [1 0 0]
    "all_negative",         [-1 -2 -3],              [1 0 0]
    "nan_sorted_below",     [2 NaN 1 0],             [1 0 0 0]
    "nan_first",            [NaN 3 1 2],             [0 1 0 0]
    "nan_summed",           [1 NaN 2],               [0 0 0]
    "nan_moved_past",       [NaN 1 2],               [0 0 1]
    "plus_infinity",        [Inf 1 2],               [0 0 0]
    "minus_infinity",       [2 -Inf 1],              [1 0 0]
    "absorbed_minus_one",   [1.7e308 1.7e308 0 1],   [0 0 0 0]
    "single_value",         0.5,                     1
    "single_negative_zero", -0,                      1
    "single_huge_value",    1e17,                    0
  };
  for k = 1:rows (cases)
    [name, input, expected] = cases{k, :};
    a = fibre (input);
    b = tavrel (a);
    assert_bits (b, fibre (expected), [name " (result)"]);
    assert_bits (a, fibre (expected), [name " (argument)"]);
  endfor

  % Fibre i of a stack is the values at i + k*d0*d1: two fibres side by side.
  stack = cat (3, [4 2; 3 3], [3 NaN; 0 3], [2 1; 0 3], [1 0; 0 3]);
  want = cat (3, [1 1; 1 0.25], [0 0; 0 0.25], [0 0; 0 0.25], [0 0; 0 0.25]);
  assert_bits (tavrel (stack), want, "2 x 2 x 4 stack");
  disp ("tavrel_results_test: passed");
endfunction

% For Octave's test and pkg test (the Octave package ships this folder):
%!test tavrel_results_test ()
