function result = segment_labels (options)
%SEGMENT_LABELS  Multi-label segmentation by a primal-dual method, with tavrel.
%   SEGMENT_LABELS makes a colour image of a few regions, each of one of 8
%   labels, adds noise, and segments it again by the convex relaxation of
%   the multi-label problem: each pixel holds a vector u of label weights on
%   the unit probability simplex, and the solver minimises
%
%      E(u) = sum over pixels and labels of u .* f
%           + lambda * sum over labels of the total variation of u(:,:,l),
%
%   where f(:,:,l) is the data term, the squared distance of the noisy pixel
%   from the colour of label l. The solver is the first-order primal-dual
%   method of Chambolle and Pock; every iteration takes a gradient step on u
%   and projects each pixel's label vector onto the simplex with tavrel, in
%   place. A pixel's label is its largest weight.
%
%   The same solver runs twice: once with tavrel, once with the vectorized
%   projection one would otherwise write in MATLAB or Octave (sort, cumulative
%   sums, threshold, clamp). It prints the time per iteration, the share of
%   it that the projection takes and whether both give the same labels, and
%   writes into the output folder:
%      clean.png        the image the regions make
%      noisy.png        the solver's input
%      data_term.png    each pixel's nearest label colour (the data term alone)
%      segmented.png    the labels after the solver
%      overview.png     the four side by side, each titled, with the share
%                       of right labels under the data term and the solver
%      energy.png       E over the iterations
%
%   RESULT = SEGMENT_LABELS (OPTIONS) takes a struct whose fields, all
%   optional, set: size (256, the image is size x size), iterations (150),
%   lambda (0.3, the weight of the total variation), noise (0.3, the standard
%   deviation of the noise per colour channel), seed (1), outdir (where the
%   pictures go; default a new folder in tempdir), and quiet (false; true
%   prints nothing). RESULT holds the labels (truth, data_term, tavrel,
%   vectorized), the energies of both runs, the largest difference between
%   their label weights, the times and the files written.
%
%   It needs the tavrel module on the path. From tavrel's sources:
%      bash tools/example.sh
%   or, with the Octave package installed: demo tavrel

  if (nargin < 1)
    options = struct ();
  end
  opts = with_defaults (options);
  n = opts.size;
  palette = label_colours ();
  count = size (palette, 1);

  % The test image: regions of known labels, then noise of its own seed.
  truth = region_labels (n, count);
  clean = colour_of (truth, palette);
  randn ('state', opts.seed);
  noisy = clean + opts.noise * randn (size (clean));
  costs = data_term (noisy, palette);
  [~, nearest] = min (costs, [], 3);

  % The first iterations of a session take longer while Octave's memory
  % grows to what the solver needs; a short run of each, not measured, goes
  % first, so that neither pays for it in the table.
  warm_up = opts;
  warm_up.iterations = min (10, opts.iterations);
  solve (costs, warm_up, @project_with_tavrel);
  solve (costs, warm_up, @project_vectorized);
  [weights_t, energy_t, time_t] = solve (costs, opts, @project_with_tavrel);
  [weights_v, energy_v, time_v] = solve (costs, opts, @project_vectorized);
  labels_t = label_of (weights_t);
  labels_v = label_of (weights_v);

  result = struct ();
  result.truth = truth;
  result.data_term = nearest;
  result.tavrel = labels_t;
  result.vectorized = labels_v;
  result.energy_tavrel = energy_t;
  result.energy_vectorized = energy_v;
  result.largest_weight_difference = max (abs (weights_t(:) - weights_v(:)));
  result.time_tavrel = time_t;
  result.time_vectorized = time_v;
  right = struct ('data_term', share_right (nearest, truth), 'tavrel', share_right (labels_t, truth));
  result.files = write_pictures (opts.outdir, {clean, min(max (noisy, 0), 1), ...
                                 colour_of(nearest, palette), colour_of(labels_t, palette)}, ...
                                 right, energy_t);
  if (~opts.quiet)
    report (result, opts, count);
  end
end

% The options with every field given a value.
function opts = with_defaults (options)
  opts = struct ('size', 256, 'iterations', 150, 'lambda', 0.3, 'noise', 0.3, ...
                 'seed', 1, 'outdir', '', 'quiet', false);
  names = fieldnames (options);
  for k = 1:numel (names)
    if (~isfield (opts, names{k}))
      error ('segment_labels:option', 'segment_labels: no option "%s"', names{k});
    end
    opts.(names{k}) = options.(names{k});
  end
  if (isempty (opts.outdir))
    opts.outdir = tempname ();
  end
end

% The colour of each label, one row of red, green and blue per label.
function palette = label_colours ()
  palette = [0.85 0.25 0.20    % red
             0.15 0.45 0.80    % blue
             0.95 0.80 0.15    % yellow
             0.25 0.65 0.30    % green
             0.55 0.30 0.70    % purple
             0.95 0.55 0.10    % orange
             0.40 0.85 0.85    % cyan
             0.35 0.35 0.35];  % grey
end

% An n x n image of regions: the cells of 16 fixed points (each cell takes
% the label of its point, the labels in turn), with a disc of label 3 and a
% ring of label 7 over them. Its own arithmetic, so that it needs no seed.
function labels = region_labels (n, count)
  [x, y] = meshgrid (((1:n) - 0.5) / n);
  points = [0.12 0.15; 0.45 0.08; 0.85 0.12; 0.30 0.40; 0.68 0.35; 0.92 0.48;
            0.10 0.62; 0.42 0.70; 0.75 0.72; 0.20 0.92; 0.55 0.95; 0.90 0.90;
            0.55 0.52; 0.05 0.35; 0.35 0.22; 0.78 0.55];
  nearest_distance = inf (n, n);
  labels = ones (n, n);
  for k = 1:size (points, 1)
    d = (x - points(k, 1)).^2 + (y - points(k, 2)).^2;
    closer = d < nearest_distance;
    nearest_distance(closer) = d(closer);
    labels(closer) = mod (k - 1, count) + 1;
  end
  r = sqrt ((x - 0.62).^2 + (y - 0.60).^2);
  labels(r < 0.12) = 3;
  labels(abs (r - 0.2) < 0.025) = 7;
end

% An n x n x 3 image of the labels' colours.
function image = colour_of (labels, palette)
  image = reshape (palette(labels(:), :), [size(labels) 3]);
end

% The data term, n x n x count: half the squared distance of each pixel of
% the image from each label's colour.
function costs = data_term (image, palette)
  count = size (palette, 1);
  costs = zeros (size (image, 1), size (image, 2), count);
  for l = 1:count
    colour = reshape (palette(l, :), 1, 1, 3);
    costs(:, :, l) = 0.5 * sum ((image - colour).^2, 3);
  end
end

% The primal-dual iterations from the uniform label vector. PROJECT takes
% the label weights after the gradient step and returns them projected.
% ENERGY(k) is E after iteration k; TIMES holds the time of the iterations
% and of the projections in them (the energy is left out of both).
function [u, energy, times] = solve (costs, opts, project)
  count = size (costs, 3);
  u = ones (size (costs)) / count;
  u_bar = u;
  px = zeros (size (costs));
  py = zeros (size (costs));
  % Step sizes with tau * sigma * 8 <= 1: 8 bounds the squared norm of the
  % forward-difference gradient on a grid.
  tau = 0.25;
  sigma = 0.5;
  energy = zeros (opts.iterations, 1);
  iteration_time = 0;
  projection_time = 0;
  for k = 1:opts.iterations
    started = tic ();
    % Dual step: ascend along the gradient, then keep each label's (px, py)
    % in the disc of radius lambda.
    [gx, gy] = gradient_of (u_bar);
    px = px + sigma * gx;
    py = py + sigma * gy;
    shrink = max (1, sqrt (px.^2 + py.^2) / opts.lambda);
    px = px ./ shrink;
    py = py ./ shrink;
    % Primal step, then the projection of every pixel's label vector.
    u_old = u;
    u = u + tau * (divergence_of (px, py) - costs);
    projecting = tic ();
    u = project (u);
    projection_time = projection_time + toc (projecting);
    u_bar = 2 * u - u_old;
    iteration_time = iteration_time + toc (started);
    energy(k) = energy_of (u, costs, opts.lambda);
  end
  times = struct ('iteration', iteration_time / opts.iterations, ...
                  'projection', projection_time / opts.iterations);
end

% The projection by tavrel, in place. u is the result of the arithmetic of
% the primal step, an array of the solver's own that nothing else shares
% (u_old holds the previous iterate's storage), so tavrel may write over it:
% the call with no output changes u itself, and no copy is made.
function u = project_with_tavrel (u)
  tavrel (u);
end

% The projection as one writes it with whole-array operations: sort each
% pixel's label vector in descending order, take the cumulative sums, find
% the threshold from the largest values down, subtract it and clamp at 0.
function u = project_vectorized (v)
  count = size (v, 3);
  sorted = sort (v, 3, 'descend');
  candidates = (cumsum (sorted, 3) - 1) ./ reshape (1:count, 1, 1, count);
  % The values that stay positive are the largest "kept" ones; the threshold
  % is the candidate at the last of them (at least the first).
  kept = sum (sorted > candidates, 3);
  pixels = size (v, 1) * size (v, 2);
  threshold = reshape (candidates((1:pixels)' + (kept(:) - 1) * pixels), size (kept));
  u = max (v - threshold, 0);
end

% Forward differences along rows and columns, 0 across the last row and
% column (the image's edge).
function [gx, gy] = gradient_of (u)
  gx = zeros (size (u));
  gy = zeros (size (u));
  gx(1:end-1, :, :) = u(2:end, :, :) - u(1:end-1, :, :);
  gy(:, 1:end-1, :) = u(:, 2:end, :) - u(:, 1:end-1, :);
end

% The divergence, minus the adjoint of gradient_of.
function d = divergence_of (px, py)
  d = zeros (size (px));
  d(1:end-1, :, :) = px(1:end-1, :, :);
  d(2:end, :, :) = d(2:end, :, :) - px(1:end-1, :, :);
  d(:, 1:end-1, :) = d(:, 1:end-1, :) + py(:, 1:end-1, :);
  d(:, 2:end, :) = d(:, 2:end, :) - py(:, 1:end-1, :);
end

function e = energy_of (u, costs, lambda)
  [gx, gy] = gradient_of (u);
  e = sum (u(:) .* costs(:)) + lambda * sum (sqrt (gx(:).^2 + gy(:).^2));
end

% The share of pixels, in per cent, whose label is the true one.
function percent = share_right (labels, truth)
  percent = 100 * mean (labels(:) == truth(:));
end

% Each pixel's label: the one of largest weight.
function labels = label_of (u)
  [~, labels] = max (u, [], 3);
end

% Writes the pictures into outdir and returns their paths: the four images
% as 8-bit PNGs, the overview with a title over each panel and the share of
% right labels under the data term's and the solver's, and the energy plot.
function files = write_pictures (outdir, images, right, energy)
  if (~exist (outdir, 'dir'))
    mkdir (outdir);
  end
  names = {'clean', 'noisy', 'data_term', 'segmented'};
  files = struct ();
  for k = 1:numel (names)
    files.(names{k}) = fullfile (outdir, [names{k} '.png']);
    imwrite (uint8 (255 * images{k}), files.(names{k}));
  end
  files.overview = fullfile (outdir, 'overview.png');
  titles = {'clean image', 'noisy input', 'data term alone', 'after the solver'};
  captions = {'', '', sprintf('%.1f %% right labels', right.data_term), ...
              sprintf('%.1f %% right labels', right.tavrel)};
  plot_overview (images, titles, captions, files.overview);
  files.energy = fullfile (outdir, 'energy.png');
  plot_energy (energy, files.energy);
end

% A figure that is never shown, for printing into a PNG file of width x
% height pixels, and the print options that do it. Octave prints through
% gnuplot where it has it (octave-cli has no other toolkit that prints
% without a display), else through the session's own toolkit; MATLAB prints
% it itself.
function [figure_handle, device] = offscreen_figure (width, height)
  if (exist ('OCTAVE_VERSION', 'builtin') && any (strcmp (available_graphics_toolkits (), 'gnuplot')))
    figure_handle = figure ('visible', 'off', '__graphics_toolkit__', 'gnuplot');
    device = {'-dpngcairo', sprintf('-S%d,%d', width, height)};
  else
    figure_handle = figure ('visible', 'off', 'paperunits', 'inches', ...
                            'paperposition', [0 0 width height] / 80);
    device = {'-dpng', '-r80'};
  end
end

% Prints the images side by side, each with its title above and its caption
% ('' for none) below, into a PNG file.
function plot_overview (images, titles, captions, file)
  quiet_printing = without_print_warnings ();
  n = size (images{1}, 1);
  count = numel (images);
  % Each panel a little wider than its image, so that it is not scaled down.
  panel = max (250, n + 50);
  [figure_handle, device] = offscreen_figure (panel * count, round (1.2 * panel));
  closing = onCleanup (@() close (figure_handle));
  for k = 1:count
    axes ('position', [(k - 1 + 0.04) / count, 0.14, 0.92 / count, 0.72]);
    image (images{k});
    axis image off;
    text (n / 2, -0.04 * n, titles{k}, 'horizontalalignment', 'center', ...
          'verticalalignment', 'bottom', 'fontsize', 7);
    text (n / 2, 1.04 * n, captions{k}, 'horizontalalignment', 'center', ...
          'verticalalignment', 'top', 'fontsize', 7);
  end
  print (figure_handle, file, device{:});
end

% Plots the energy over the iterations into a PNG file.
function plot_energy (energy, file)
  quiet_printing = without_print_warnings ();
  [figure_handle, device] = offscreen_figure (640, 400);
  closing = onCleanup (@() close (figure_handle));
  plot (1:numel (energy), energy, 'linewidth', 2);
  xlim ([1 max(2, numel (energy))]);
  grid on;
  xlabel ('iteration');
  ylabel ('E');
  title (sprintf ('energy E, last %.6g', energy(end)));
  print (figure_handle, file, device{:});
end

% Turns off, until the returned object goes, Octave's warnings that gnuplot
% is not its best toolkit and that Ghostscript is missing (PNG needs neither).
function restore = without_print_warnings ()
  restore = [];
  if (exist ('OCTAVE_VERSION', 'builtin'))
    saved = warning ();
    warning ('off', 'Octave:gnuplot-graphics');
    warning ('off', 'print:nogs');
    restore = onCleanup (@() warning (saved));
  end
end

function report (result, opts, count)
  n = opts.size;
  fprintf ('segment_labels: %d x %d pixels, %d labels, %d iterations, lambda %g, noise %g\n', ...
           n, n, count, opts.iterations, opts.lambda, opts.noise);
  fprintf ('  pixels with their true label: %.1f %% from the data term alone, %.1f %% after the solver\n', ...
           share_right (result.data_term, result.truth), share_right (result.tavrel, result.truth));
  fprintf ('  energy: %.6g after the first iteration, %.6g after the last\n', ...
           result.energy_tavrel(1), result.energy_tavrel(end));
  fprintf ('\n  %-26s %14s %18s\n', 'projection', 'ms / iteration', 'projection''s share');
  rows = {'tavrel (in place)', result.time_tavrel; 'vectorized (sort, cumsum)', result.time_vectorized};
  for k = 1:size (rows, 1)
    t = rows{k, 2};
    fprintf ('  %-26s %14.2f %17.1f %%\n', rows{k, 1}, 1000 * t.iteration, 100 * t.projection / t.iteration);
  end
  fprintf ('\n  same labels from both: %s (%d pixels differ); largest difference of weights: %.3g\n', ...
           yes_no (isequal (result.tavrel, result.vectorized)), ...
           nnz (result.tavrel ~= result.vectorized), result.largest_weight_difference);
  fprintf ('  pictures: %s\n', fileparts (result.files.overview));
end

function text = yes_no (flag)
  if (flag)
    text = 'yes';
  else
    text = 'no';
  end
end
