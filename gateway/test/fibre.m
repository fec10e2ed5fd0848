function x = fibre (values)
  % VALUES as one fibre: a 1 x 1 x n array.
  x = reshape (values, 1, 1, numel (values));
endfunction
