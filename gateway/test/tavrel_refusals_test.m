function tavrel_refusals_test ()
  % Every refused call raises its identifier and leaves the argument as it was.
  cases = {
    % name                 makes the argument                     identifier
    "single",              @() single (fibre ([1 2 3])),          "tavrel:notDouble"
    "int32",               @() int32 (fibre ([1 2 3])),           "tavrel:notDouble"
    "uint8",               @() uint8 ([1 2; 3 4]),                "tavrel:notDouble"
    "logical",             @() fibre ([true false true]),         "tavrel:notDouble"
    "char",                @() "abc",                             "tavrel:notDouble"
    "cell",                @() {1, 2},                            "tavrel:notDouble"
    "struct",              @() struct ("a", 1),                   "tavrel:notDouble"
    "function_handle",     @() @sin,                              "tavrel:notDouble"
    "complex",             @() fibre ([1+2i 3 4]),                "tavrel:complexArgument"
    "sparse",              @() sparse ([1 0; 0 2]),               "tavrel:sparseArgument"
    "complex_sparse",      @() sparse ([1i 0; 0 2]),              "tavrel:complexArgument"
    "fibre_of_41",         @() fibre (1:41),                      "tavrel:fibreTooLong"
    "fibre_of_41_in_4d",   @() reshape (1:164, 2, 1, 41, 2),      "tavrel:fibreTooLong"
    "empty_fibre_of_41",   @() zeros (0, 1, 41),                  "tavrel:fibreTooLong"
    % Octave's extents are 64-bit; empty arrays can have extents beyond 32 bits.
    "rows_beyond_int32",   @() zeros (2^31, 0, 2),                "tavrel:extentTooLarge"
    "wraps_to_one",        @() zeros (0, 2^32 + 1),               "tavrel:extentTooLarge"
    "third_beyond_int32",  @() zeros (0, 1, 2^31),                "tavrel:extentTooLarge"
    "third_wraps_to_one",  @() zeros (0, 1, 2^32 + 1),            "tavrel:extentTooLarge"
  };
  for k = 1:rows (cases)
    [name, make, id] = cases{k, :};
    a = make ();
    reference = make ();
    expect_refusal (@() tavrel (a), id, name);
    expect_refusal (@() tavrel (a, a), id, [name " with extra argument"]);
    if isa (a, "double") && ! issparse (a)
      assert_bits (real (a), real (reference), [name " unchanged (real part)"]);
      assert_bits (imag (a), imag (reference), [name " unchanged (imaginary part)"]);
    elseif ! isequal (a, reference)
      error ("%s: the argument changed", name);
    endif
  endfor
  expect_refusal (@() tavrel (), "tavrel:missingArgument", "no argument");

  % An extent refusal names the limit of each extent, the third's included.
  limits = "up to 2147483647 values along each of the first two dimensions and up to 40 along the third";
  for make = {@() zeros(2^31, 0, 2), @() zeros(0, 2^31), @() zeros(0, 1, 2^31)}
    try
      tavrel (make{1} ());
      error ("an extent of 2^31 was accepted");
    catch err
      if isempty (strfind (err.message, limits))
        error ("the extent refusal does not name each extent's limit: %s", err.message);
      endif
    end_try_catch
  endfor

  % More than one output is refused before anything is written.
  a = fibre ([4 3 2 1]);
  expect_refusal (@() two_outputs (a), "tavrel:tooManyOutputs", "two_outputs");
  assert_bits (a, fibre ([4 3 2 1]), "two_outputs unchanged");
  disp ("tavrel_refusals_test: passed");
endfunction

function two_outputs (a)
  [x, y] = tavrel (a);
endfunction

function expect_refusal (call, id, name)
  % Fails unless CALL raises the error ID with a message that says what tavrel accepts.
  try
    call ();
  catch err
    if ! strcmp (err.identifier, id)
      error ("%s: raised %s (%s), want %s", name, err.identifier, err.message, id);
    endif
    if all (cellfun (@isempty, strfind (err.message, {"tavrel accepts", "tavrel takes", "tavrel returns"})))
      error ("%s: the message does not say what is accepted: %s", name, err.message);
    endif
    return;
  end_try_catch
  error ("%s: no error raised, want %s", name, id);
endfunction

% For Octave's test and pkg test (the Octave package ships this folder):
%!test tavrel_refusals_test ()
