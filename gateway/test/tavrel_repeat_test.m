function tavrel_repeat_test ()
  % Many calls in one session, accepted and refused in turn, give the same
  % bits every time: no crash, no drift, no state kept between calls.
  calls = 2000;
  stack = reshape (mod ((0:64*64*5-1) * 37, 101) / 25 - 1, 64, 64, 5);
  stack(1, 1, 2) = NaN;
  once = tavrel (fresh_copy (stack));
  twice = tavrel (fresh_copy (once));
  for k = 1:calls
    a = fresh_copy (stack);
    tavrel (a);
    assert_bits (a, once, sprintf ("call %d", k));
    tavrel (a);
    assert_bits (a, twice, sprintf ("call %d, projected again", k));
    try
      tavrel (single (a));
      error ("call %d: single argument accepted", k);
    catch err
      if ! strcmp (err.identifier, "tavrel:notDouble")
        rethrow (err);
      endif
    end_try_catch
  endfor
  % A projected stack is on the simplex: non-negative, fibres adding up to 1.
  finite = all (isfinite (stack), 3);
  sums = sum (once, 3);
  if any (once(:) < 0) || max (abs (sums(finite) - 1)) > 1e-14
    error ("projected stack is off the simplex");
  endif
  disp ("tavrel_repeat_test: passed");
endfunction

% For Octave's test and pkg test (the Octave package ships this folder):
%!test tavrel_repeat_test ()
