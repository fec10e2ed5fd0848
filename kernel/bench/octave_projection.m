% The vectorized projection onto the unit simplex that a user would write in
% Octave without tavrel (sort along dimension 3, cumulative sums, the largest
% valid candidate threshold, then clamp), timed on the benchmark's stack sizes
% with normal random values. Prints one line per size:
%   octave <d0>x<d1>x<d2> <ns per value>
% Run as: octave-cli -q kernel/bench/octave_projection.m
1;
sizes = [512 512 3; 512 512 10; 512 512 40; 64 64 10];
% Enough repetitions for a stable median on every size.
values_timed = 4e7;
randn("state", 20240601);
for row = 1:rows(sizes)
  d0 = sizes(row, 1); d1 = sizes(row, 2); K = sizes(row, 3);
  A = randn(d0, d1, K);
  reps = max(3, ceil(values_timed / numel(A)));
  times = zeros(reps, 1);
  for r = 1:reps
    tic;
    S = sort(A, 3, "descend");
    T = (cumsum(S, 3) - 1) ./ reshape(1:K, 1, 1, K);
    T(S <= T) = -Inf;            % a candidate is valid where s_j > t_j
    tau = max(T, [], 3);
    B = max(A - tau, 0);
    times(r) = toc;
  end
  printf("octave %dx%dx%d %.3f\n", d0, d1, K, median(times) * 1e9 / numel(A));
end
