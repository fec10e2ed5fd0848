function c = fresh_copy (a)
  % A copy of A with storage of its own, by the idiom help tavrel gives:
  % full makes ranges, diagonal and permutation matrices full arrays, and
  % writing one element makes Octave unshare the storage that plain
  % assignment shares. An empty array has no element to write.
  c = full (a);
  if ! isempty (c)
    c(1) = a(1);
  endif
endfunction
