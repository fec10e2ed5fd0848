/* A 2 x 2 x 4 stack whose projection is known exactly, for the consumer
   programs in C and C++: fibre i is values[i], values[4 + i], ...
   (column-major), and projected[] its projection. */
#ifndef TAVREL_CONSUMER_KNOWN_STACK_H
#define TAVREL_CONSUMER_KNOWN_STACK_H

enum { known_d0 = 2, known_d1 = 2, known_d2 = 4, known_values = 16 };

/* Fibres (3, 1, 0, 0), (0.25, 0.25, 0.25, 0.25), (2, 2, -1, -3) and
   (-1, -1, -1, -1): thresholds 2, 0, 1.5 and -1.25. */
static const double known_input[known_values] = {3, 0.25, 2, -1, 1, 0.25, 2, -1,
                                                 0, 0.25, -1, -1, 0, 0.25, -3, -1};
static const double known_projected[known_values] = {1, 0.25, 0.5, 0.25, 0, 0.25, 0.5, 0.25,
                                                     0, 0.25, 0, 0.25, 0, 0.25, 0, 0.25};

#endif
