% Projects a 64 x 64 x 5 stack of scores onto the unit probability simplex
% with tavrel, in place, and prints what shows the result: every fibre
% A(i,j,:) is non-negative and adds up to 1.
%
% Run it with the tavrel module on the path, e.g. from the project folder:
%   bash tools/example.sh

scores = 4 * randn (64, 64, 5);
[d0, d1, d2] = size (scores);

% tavrel writes over its argument's storage, and plain assignment (A = scores)
% would share that storage. The write to A(1) gives A storage of its own, so
% the scores are kept.
A = scores;
A(1) = scores(1);
before = squeeze (scores(1, 1, :))';
total = sum (scores(:));

tavrel (A);   % no output needed: A's own storage holds the result

after = squeeze (A(1, 1, :))';
sums = sum (A, 3);
fprintf ("stack of %d x %d fibres, %d values each, projected in place\n", d0, d1, d2);
fprintf ("fibre (1,1) before: %s\n", sprintf (" %8.4f", before));
fprintf ("fibre (1,1) after:  %s   (sum %.17g)\n", sprintf (" %8.4f", after), sum (after));
fprintf ("smallest value:              %g   (never below 0)\n", min (A(:)));
fprintf ("largest |sum - 1| of fibres: %g   (rounding only)\n", max (abs (sums(:) - 1)));
fprintf ("values set to 0:             %d of %d\n", nnz (A == 0), numel (A));
fprintf ("scores kept by the copy:     %s\n", mat2str (sum (scores(:)) == total));
