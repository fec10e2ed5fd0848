function assert_bits (actual, expected, what)
  % Fails unless ACTUAL and EXPECTED are double arrays of the same size whose
  % values have the same bit patterns (so +0 and -0, and NaNs, are told apart).
  if ! (isa (actual, "double") && isequal (size (actual), size (expected)))
    error ("%s: got a %s of size %s, want size %s", what, class (actual), ...
           mat2str (size (actual)), mat2str (size (expected)));
  endif
  got = typecast (actual(:), "uint64");
  want = typecast (expected(:), "uint64");
  bad = find (got != want, 1);
  if ! isempty (bad)
    error ("%s: value %d is %s [%s], want %s [%s]", what, bad, ...
           num2str (actual(bad), 17), dec2hex (got(bad)), ...
           num2str (expected(bad), 17), dec2hex (want(bad)));
  endif
endfunction
