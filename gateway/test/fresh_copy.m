function c = fresh_copy (a)
  % A copy of A with storage of its own: writing one element makes Octave
  % unshare the storage that plain assignment shares.
  c = a;
  if ! isempty (c)
    c(1) = a(1);
  endif
endfunction
