function tavrel_memory_test ()
  % Repeated calls keep the process's memory flat, also on the cases for
  % which Octave makes a full array on demand: a range and a diagonal matrix.
  % Measured as the resident size before and after many calls.
  calls = 50000;
  warmup_calls = 1000;
  allowed_growth_kb = 1024;   % a leak of 80 bytes a call would grow 3900 kB
  cases = {
    % name              makes the argument
    "range",            @() 1:100
    "diagonal_matrix",  @() eye (3)
    "full_stack",       @() zeros (4, 4, 5)
    "empty_4d",         @() zeros (4, 4, 4, 0)
  };
  resident_kb ();   % its own first call grows the process
  for k = 1:rows (cases)
    [name, make] = cases{k, :};
    for warmup = 1:warmup_calls
      y = tavrel (make ());
    endfor
    before = resident_kb ();
    for call = 1:calls
      y = tavrel (make ());
    endfor
    growth = resident_kb () - before;
    if growth > allowed_growth_kb
      error ("%s: resident size grew by %d kB over %d calls", name, growth, calls);
    endif
    printf ("%s: %d kB over %d calls\n", name, growth, calls);
  endfor
  disp ("tavrel_memory_test: passed");
endfunction

function kb = resident_kb ()
  % The resident size of this process, from Linux's /proc.
  status = fileread ("/proc/self/status");
  kb = str2double (regexp (status, 'VmRSS:\s*(\d+)', "tokens", "once"){1});
endfunction
