// tavrel._core: the binding of the kernel's C entries
// tavrel_project_simplex_into and tavrel_project_l1_ball_into to NumPy
// arrays. Its two entries take float64 arrays, an axis, a radius and the
// set to project onto that tavrel's Python layer (_numpy.py) has checked:
// project_in_place(array, axis, radius, l1_ball) projects one array's
// fibres in place, and project_into(out, x, axis, radius, l1_ball) writes
// the projection of the fibres of x into out, another array of x's shape.
// gradient(grad, projected, source, axis, radius) binds
// tavrel_simplex_gradient and tavrel_l1_ball_gradient for tavrel.torch's
// backward, and project_float32, gradient_float32 and
// simplex_gradient_float32 take the rows of 2-D float32 arrays through
// float64 a block at a time (float_rows.h), the simplex's backward from the
// support bits its forward kept, on the threads of a pool kept between
// calls (part_pool.h). The float64 entries
// plan one walk of two arrays, `from` read and `to` written (in place, one
// array as both), along the fibres as they lie in memory, and hand it to
// the kernel with the GIL released. Arrays whose strides the kernel cannot
// take as they are (byte-swapped, misaligned, strides not a multiple of a
// double, values shared between the fibres written) are left alone and
// reported, and the Python layer projects a copy.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

#include <algorithm>
#include <cfloat>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <new>
#include <thread>
#include <vector>

#if defined(__unix__) || defined(__APPLE__)
#  include <pthread.h>
#endif

#include "float_rows.h"
#include "part_pool.h"
#include "tavrel.h"

namespace {

using namespace tavrel_python;

// One axis of one array: its extent and its stride in doubles.
struct AxisStride {
    npy_intp extent;
    npy_intp stride;
};

// One axis of a walk: its extent and its strides in doubles in the array
// written (`to`) and in the array read (`from`).
struct WalkAxis {
    npy_intp extent;
    npy_intp to_stride;
    npy_intp from_stride;
};

// The fibres of `from` along one axis and the fibres of `to` they are
// projected into, as the kernel's entry takes them: `to == from` with the
// same strides in place. One call of the kernel takes a group of
// `fibres.extent` fibres; there is a group at each index of the outer axes.
// NumPy arrays have at most NPY_MAXDIMS axes.
struct ArrayWalk {
    double radius;
    bool l1_ball;
    double* to;
    const double* from;
    int32_t length;
    npy_intp to_value_stride;
    npy_intp from_value_stride;
    WalkAxis fibres;
    int outer_count;
    WalkAxis outer[NPY_MAXDIMS];
};

// True when no two index tuples of the axes (strides taken as their absolute
// values) address the same double: with the axes sorted by stride, each
// stride exceeds the span of the smaller ones. A sufficient test, exact for
// every layout NumPy makes by slicing, transposing and reshaping.
bool axes_are_disjoint(AxisStride* axes, int n) {
    std::sort(axes, axes + n, [](const AxisStride& a, const AxisStride& b) { return a.stride < b.stride; });
    npy_intp span = 0;  // the largest offset the smaller axes reach
    for (int i = 0; i < n; ++i) {
        if (axes[i].stride <= span) return false;
        span += (axes[i].extent - 1) * axes[i].stride;
    }
    return true;
}

bool is_aligned(const char* data) { return reinterpret_cast<std::uintptr_t>(data) % alignof(double) == 0; }

// True when `next` (the larger stride in `to`) continues `inner` in both
// arrays: its strides are the spans of inner's, so the two are one axis.
bool continues(const WalkAxis& inner, const WalkAxis& next) {
    return next.to_stride == inner.to_stride * inner.extent &&
           next.from_stride == inner.from_stride * inner.extent;
}

// Plans the walk of `from`'s fibres along `axis` into `to`'s (one array in
// place): arrays of one shape with at least one element, 0 <= axis < ndim.
// Returns false when the kernel cannot take the storage as it lies: either
// array misaligned or with strides that are no multiple of a double, or
// fibres of `to` that share values.
bool plan_walk(PyArrayObject* to, PyArrayObject* from, int axis, ArrayWalk* walk) {
    const int ndim = PyArray_NDIM(to);
    const npy_intp* shape = PyArray_DIMS(to);
    const npy_intp* to_strides = PyArray_STRIDES(to);
    const npy_intp* from_strides = PyArray_STRIDES(from);
    const npy_intp value_size = static_cast<npy_intp>(sizeof(double));
    char* to_base = PyArray_BYTES(to);
    char* from_base = PyArray_BYTES(from);
    if (!is_aligned(to_base) || !is_aligned(from_base)) return false;

    // The outer axes of more than one index, each turned to a positive
    // stride in `to` by starting from its last index, which `from` starts
    // from too (the order in which fibres are visited changes no fibre's
    // bits); and every axis of `to`, for the test that its fibres share no
    // value.
    WalkAxis outer[NPY_MAXDIMS];
    AxisStride written[NPY_MAXDIMS];
    int outer_count = 0, written_count = 0;
    for (int d = 0; d < ndim; ++d) {
        // An axis of one index is never stepped along: its strides, which
        // NumPy leaves free, do not matter.
        if (shape[d] == 1) continue;
        if (to_strides[d] % value_size != 0 || from_strides[d] % value_size != 0) return false;
        npy_intp to_stride = to_strides[d] / value_size;
        npy_intp from_stride = from_strides[d] / value_size;
        written[written_count++] = {shape[d], to_stride < 0 ? -to_stride : to_stride};
        if (d == axis) continue;
        if (to_stride < 0) {
            to_base += (shape[d] - 1) * to_strides[d];
            from_base += (shape[d] - 1) * from_strides[d];
            to_stride = -to_stride;
            from_stride = -from_stride;
        }
        outer[outer_count++] = {shape[d], to_stride, from_stride};
    }
    if (!axes_are_disjoint(written, written_count)) return false;

    // Outer axes that continue one another in both arrays become one; the
    // smallest stride in `to` goes to the kernel.
    std::sort(outer, outer + outer_count,
              [](const WalkAxis& a, const WalkAxis& b) { return a.to_stride < b.to_stride; });
    int merged = 0;
    for (int i = 0; i < outer_count; ++i) {
        if (merged > 0 && continues(outer[merged - 1], outer[i])) {
            outer[merged - 1].extent *= outer[i].extent;
        } else {
            outer[merged++] = outer[i];
        }
    }

    walk->to = reinterpret_cast<double*>(to_base);
    walk->from = reinterpret_cast<const double*>(from_base);
    walk->length = static_cast<int32_t>(shape[axis]);
    walk->to_value_stride = shape[axis] > 1 ? to_strides[axis] / value_size : 1;
    walk->from_value_stride = shape[axis] > 1 ? from_strides[axis] / value_size : 1;
    walk->fibres = merged > 0 ? outer[0] : WalkAxis{1, 1, 1};
    walk->outer_count = merged > 0 ? merged - 1 : 0;
    std::copy(outer + 1, outer + std::max(merged, 1), walk->outer);
    return true;
}

// Runs group(to, from), the kernel on the fibres of one group, over every
// group of the walk, the outer indices counted like an odometer. Returns the
// first code other than TAVREL_OK: arrays the kernel refuses (a broadcast
// source, with a zero stride), or the heap's refusal of long fibres'
// scratch. Every group has the same counts and strides, so a refusal comes
// at the first group, with nothing written.
template <typename Group>
int run_walk(const ArrayWalk& walk, Group group) {
    npy_intp index[NPY_MAXDIMS] = {0};
    double* to = walk.to;
    const double* from = walk.from;
    for (;;) {
        const int code = group(to, from);
        if (code != TAVREL_OK) return code;
        int d = 0;
        for (; d < walk.outer_count; ++d) {
            const WalkAxis& outer = walk.outer[d];
            to += outer.to_stride;
            from += outer.from_stride;
            if (++index[d] < outer.extent) break;
            to -= outer.extent * outer.to_stride;
            from -= outer.extent * outer.from_stride;
            index[d] = 0;
        }
        if (d == walk.outer_count) return TAVREL_OK;
    }
}

// run_walk with the GIL released, so that other Python threads run while
// the kernel does. (clang-format would glue the macros, which end no
// statement, to the lines after them.)
template <typename Group>
int run_walk_without_gil(const ArrayWalk& walk, Group group) {
    int code = TAVREL_OK;
    // clang-format off
    Py_BEGIN_ALLOW_THREADS
    code = run_walk(walk, group);
    Py_END_ALLOW_THREADS
    return code;
    // clang-format on
}

// Sets a Python error that names `entry`, and returns false, unless `to`
// and `from` (one array in place) are float64 ndarrays of one shape, `to`
// writeable, 0 <= axis < ndim, with at most INT32_MAX values along axis
// (the kernel's count of a fibre's values), and the radius finite and
// positive.
bool check_arrays(const char* entry, PyArrayObject* to, PyArrayObject* from, int axis, double radius) {
    const int ndim = PyArray_NDIM(to);
    if (PyArray_TYPE(to) != NPY_DOUBLE || PyArray_TYPE(from) != NPY_DOUBLE) {
        PyErr_Format(PyExc_TypeError, "%s: the arrays must be float64", entry);
        return false;
    }
    if (!PyArray_ISWRITEABLE(to)) {
        PyErr_Format(PyExc_ValueError, "%s: the array written is read-only", entry);
        return false;
    }
    if (PyArray_NDIM(from) != ndim || !PyArray_CompareLists(PyArray_DIMS(to), PyArray_DIMS(from), ndim)) {
        PyErr_Format(PyExc_ValueError, "%s: the arrays must have one shape", entry);
        return false;
    }
    if (axis < 0 || axis >= ndim) {
        PyErr_Format(PyExc_ValueError, "%s: axis %d is not one of the array's %d axes", entry, axis, ndim);
        return false;
    }
    if (PyArray_DIM(to, axis) > INT32_MAX) {
        PyErr_Format(PyExc_ValueError, "%s: fibres of %zd values, more than %d", entry,
                     static_cast<Py_ssize_t>(PyArray_DIM(to, axis)), INT32_MAX);
        return false;
    }
    if (!(radius > 0.0 && radius <= DBL_MAX)) {
        char shown[32];
        std::snprintf(shown, sizeof shown, "%.17g", radius);
        PyErr_Format(PyExc_ValueError, "%s: radius %s is not finite and positive", entry, shown);
        return false;
    }
    return true;
}

// Projects the fibres of `from` along `axis` into `to`, arrays that
// check_arrays has taken (one array in place). Returns True when done or
// when there is nothing to project, and False, having written nothing, when
// the kernel cannot take the storage as it lies.
PyObject* project(PyArrayObject* to, PyArrayObject* from, int axis, double radius, bool l1_ball) {
    if (PyArray_SIZE(to) == 0) Py_RETURN_TRUE;
    if (!PyArray_ISNOTSWAPPED(to) || !PyArray_ISNOTSWAPPED(from)) Py_RETURN_FALSE;
    ArrayWalk walk;
    if (!plan_walk(to, from, axis, &walk)) Py_RETURN_FALSE;
    walk.radius = radius;
    walk.l1_ball = l1_ball;

    const int code = run_walk_without_gil(walk, [&walk](double* to_group, const double* from_group) {
        const auto entry = walk.l1_ball ? tavrel_project_l1_ball_into : tavrel_project_simplex_into;
        return entry(to_group, walk.fibres.extent, walk.length, walk.to_value_stride, walk.fibres.to_stride,
                     from_group, walk.from_value_stride, walk.fibres.from_stride, walk.radius);
    });
    if (code == TAVREL_OK) Py_RETURN_TRUE;
    if (code == TAVREL_ERROR_OUT_OF_MEMORY) {
        PyErr_Format(PyExc_MemoryError, "fibres of %d values: no memory for their scratch space (%s)",
                     static_cast<int>(walk.length), tavrel_error_name(code));
        return nullptr;
    }
    // A source the kernel refuses goes through a copy; in place, the plan
    // leaves the kernel nothing to refuse.
    if (from != to) Py_RETURN_FALSE;
    PyErr_Format(PyExc_RuntimeError, "project_in_place: the kernel refused the walk with %s",
                 tavrel_error_name(code));
    return nullptr;
}

// project_in_place(array, axis, radius=1.0, l1_ball=False) -> bool:
// projects, in place, every fibre of `array` (a writeable float64 ndarray)
// along `axis` (0 <= axis < ndim) onto the simplex of that radius, or the
// l1 ball. Returns False, having written nothing, when the kernel cannot
// take the array's storage as it is.
PyObject* project_in_place(PyObject*, PyObject* args) {
    PyArrayObject* array = nullptr;
    int axis = 0;
    double radius = 1.0;
    int l1_ball = 0;
    if (!PyArg_ParseTuple(args, "O!i|dp:project_in_place", &PyArray_Type, &array, &axis, &radius, &l1_ball))
        return nullptr;
    if (!check_arrays("project_in_place", array, array, axis, radius)) return nullptr;
    return project(array, array, axis, radius, l1_ball != 0);
}

// project_into(out, x, axis, radius=1.0, l1_ball=False) -> bool: writes the
// projection of every fibre of `x` along `axis` into `out`, float64
// ndarrays of one shape, out writeable and either x itself or sharing no
// storage with it, axis and radius checked. One pass over the values
// instead of a copy and a projection. Returns False, having written nothing,
// when the kernel cannot take the arrays as they are.
PyObject* project_into(PyObject*, PyObject* args) {
    PyArrayObject* to = nullptr;
    PyArrayObject* from = nullptr;
    int axis = 0;
    double radius = 1.0;
    int l1_ball = 0;
    if (!PyArg_ParseTuple(args, "O!O!i|dp:project_into", &PyArray_Type, &to, &PyArray_Type, &from, &axis,
                          &radius, &l1_ball))
        return nullptr;
    if (!check_arrays("project_into", to, from, axis, radius)) return nullptr;
    return project(to, from, axis, radius, l1_ball != 0);
}

// True when arrays a and b of one shape have the same strides on every
// axis of more than one index (the strides a walk steps by).
bool is_laid_out_alike(PyArrayObject* a, PyArrayObject* b) {
    for (int d = 0; d < PyArray_NDIM(a); ++d) {
        if (PyArray_DIM(a, d) > 1 && PyArray_STRIDE(a, d) != PyArray_STRIDE(b, d)) return false;
    }
    return true;
}

// gradient(grad, projected, source, axis, radius) -> bool: the backward of
// a projection along `axis`, written over `grad` (a writeable float64
// ndarray that holds the gradient with respect to the projections and
// receives the gradient with respect to the fibres projected), from
// `projected`, a float64 ndarray of grad's shape: tavrel_simplex_gradient
// when `source` is None, else tavrel_l1_ball_gradient of the given radius
// with source the fibres projected, a float64 ndarray of projected's shape
// and strides. Fibres of any length. Returns False, having written nothing,
// when the kernel cannot take the arrays as they lie (source laid out
// otherwise than projected included); the caller copies them first.
PyObject* gradient(PyObject*, PyObject* args) {
    PyArrayObject* grad = nullptr;
    PyArrayObject* projected = nullptr;
    PyObject* source_object = nullptr;
    int axis = 0;
    double radius = 1.0;
    if (!PyArg_ParseTuple(args, "O!O!Oid:gradient", &PyArray_Type, &grad, &PyArray_Type, &projected,
                          &source_object, &axis, &radius))
        return nullptr;
    if (!check_arrays("gradient", grad, projected, axis, radius)) return nullptr;
    PyArrayObject* source = nullptr;
    if (source_object != Py_None) {
        if (!PyArray_Check(source_object)) {
            PyErr_SetString(PyExc_TypeError, "gradient: source must be None or a float64 ndarray");
            return nullptr;
        }
        source = reinterpret_cast<PyArrayObject*>(source_object);
        if (!check_arrays("gradient", grad, source, axis, radius)) return nullptr;
        if (!is_laid_out_alike(source, projected) || !PyArray_ISNOTSWAPPED(source)) Py_RETURN_FALSE;
    }
    if (PyArray_SIZE(grad) == 0) Py_RETURN_TRUE;
    if (!PyArray_ISNOTSWAPPED(grad) || !PyArray_ISNOTSWAPPED(projected)) Py_RETURN_FALSE;
    ArrayWalk walk;
    if (!plan_walk(grad, projected, axis, &walk)) Py_RETURN_FALSE;
    const int code = run_walk_without_gil(walk, [&](double* to_group, const double* from_group) {
        if (source == nullptr)
            return tavrel_simplex_gradient(to_group, walk.fibres.extent, walk.length, walk.to_value_stride,
                                           walk.fibres.to_stride, from_group, walk.from_value_stride,
                                           walk.fibres.from_stride, to_group, walk.to_value_stride,
                                           walk.fibres.to_stride);
        // source, laid out as projected, has its group at the same offset.
        const auto* source_group = reinterpret_cast<const double*>(
            PyArray_BYTES(source) + (reinterpret_cast<const char*>(from_group) - PyArray_BYTES(projected)));
        return tavrel_l1_ball_gradient(
            to_group, walk.fibres.extent, walk.length, walk.to_value_stride, walk.fibres.to_stride,
            source_group, walk.from_value_stride, walk.fibres.from_stride, from_group, walk.from_value_stride,
            walk.fibres.from_stride, to_group, walk.to_value_stride, walk.fibres.to_stride, radius);
    });
    if (code == TAVREL_OK) Py_RETURN_TRUE;
    // A broadcast `projected` (a zero stride) goes through a copy.
    Py_RETURN_FALSE;
}

// float32 rows (float_rows.h): the checks of the arrays, the blocks shared
// out over threads, and the entries.

// The rows of a 2-D float32 ndarray, or false when its strides are no
// whole number of floats or its data is misaligned.
bool float_rows(PyArrayObject* array, FloatRows* rows) {
    const npy_intp size = static_cast<npy_intp>(sizeof(float));
    const npy_intp* strides = PyArray_STRIDES(array);
    if (reinterpret_cast<std::uintptr_t>(PyArray_BYTES(array)) % alignof(float) != 0) return false;
    if (strides[0] % size != 0 || strides[1] % size != 0) return false;
    *rows = {PyArray_BYTES(array), strides[0] / size, strides[1] / size};
    return true;
}

// Sets a Python error naming `entry` and returns false unless the arrays
// are 2-D float32 ndarrays of one shape, the first writeable, the fibres'
// length within the kernel's int32 and the radius finite and positive.
bool check_float_rows(const char* entry, PyArrayObject* const* arrays, int count, double radius) {
    for (int a = 0; a < count; ++a) {
        if (PyArray_TYPE(arrays[a]) != NPY_FLOAT || PyArray_NDIM(arrays[a]) != 2 ||
            !PyArray_ISNOTSWAPPED(arrays[a])) {
            PyErr_Format(PyExc_TypeError, "%s: the arrays must be 2-D native float32", entry);
            return false;
        }
        if (!PyArray_CompareLists(PyArray_DIMS(arrays[a]), PyArray_DIMS(arrays[0]), 2)) {
            PyErr_Format(PyExc_ValueError, "%s: the arrays must have one shape", entry);
            return false;
        }
    }
    if (!PyArray_ISWRITEABLE(arrays[0])) {
        PyErr_Format(PyExc_ValueError, "%s: the array written is read-only", entry);
        return false;
    }
    if (PyArray_DIM(arrays[0], 1) > INT32_MAX || !(radius > 0.0 && radius <= DBL_MAX)) {
        PyErr_Format(PyExc_ValueError,
                     "%s: fibres longer than INT32_MAX values or a radius not finite and positive", entry);
        return false;
    }
    return true;
}

// Sizes the first `count` buffers to `size` doubles each; false when the
// heap refuses.
bool allocate(std::vector<double>* buffers, int count, std::size_t size) {
    try {
        for (int b = 0; b < count; ++b) buffers[b].resize(size);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// Projects one contiguous block of count fibres of n values in place.
int project_block(double* block, npy_intp count, npy_intp n, double radius, bool l1_ball) {
    const auto entry = l1_ball ? tavrel_project_l1_ball : tavrel_project_simplex;
    return entry(block, count, static_cast<int32_t>(n), 1, n, radius);
}

// The pool, made at the first call that asks for threads. A child forked
// from a process with a pool has none of its threads (and perhaps one of
// its mutexes locked): it starts a pool of its own, leaving the parent's.
PartPool* part_pool = nullptr;

void forget_part_pool() { part_pool = nullptr; }

// The most threads a call runs on: the hardware's threads, at least one.
int most_threads() {
    const unsigned hardware = std::thread::hardware_concurrency();
    return hardware == 0 ? 1 : static_cast<int>(std::min(hardware, 1024u));
}

// Parts for each thread a call asks for: threads on a shared machine run at
// unequal speeds, and a thread that finishes early takes another part.
constexpr int parts_per_thread = 4;

// Runs block_work(first, count, scratch) over the fibres of a count x n
// walk in blocks of whole fibres of about block_values values, the fibres
// cut into parts for `threads` threads (this one and the pool's), with the
// GIL released; each part has its own `buffers` scratch blocks. Returns the
// first code other than TAVREL_OK, TAVREL_ERROR_OUT_OF_MEMORY where the heap
// refuses a part's scratch.
template <typename BlockWork>
int run_blocks_without_gil(npy_intp fibres, npy_intp n, int threads, int buffers, BlockWork block_work) {
    const npy_intp per_block = std::max<npy_intp>(1, block_values / std::max<npy_intp>(n, 1));
    const std::size_t size = static_cast<std::size_t>(std::max(block_values, n));
    // No more threads than the machine runs at once, whatever the caller asks.
    threads = std::min(threads, most_threads());
    const int parts =
        threads > 1 ? static_cast<int>(std::min<npy_intp>(fibres, npy_intp{threads} * parts_per_thread)) : 1;
    std::vector<int> codes(static_cast<std::size_t>(parts), TAVREL_OK);
    const std::function<void(int)> part_work = [&](int part) {
        // A thread keeps its blocks of the usual size from call to call: the
        // heap would hand them out afresh from the system each time, their
        // pages faulted in again. Longer fibres' blocks are the call's own.
        thread_local std::vector<double> kept[3];
        std::vector<double> own[3];
        std::vector<double>* scratch = size <= static_cast<std::size_t>(block_values) ? kept : own;
        if (!allocate(scratch, buffers, size)) {
            codes[static_cast<std::size_t>(part)] = TAVREL_ERROR_OUT_OF_MEMORY;
            return;
        }
        double* blocks[3] = {scratch[0].data(), scratch[1].data(), scratch[2].data()};
        const npy_intp end = fibres * (part + 1) / parts;
        int& code = codes[static_cast<std::size_t>(part)];
        for (npy_intp first = fibres * part / parts; first < end && code == TAVREL_OK; first += per_block)
            code = block_work(first, std::min(per_block, end - first), blocks);
    };
    // clang-format off
    Py_BEGIN_ALLOW_THREADS
    if (parts == 1) {
        part_work(0);
    } else {
        if (part_pool == nullptr) part_pool = new PartPool;
        part_pool->run(parts, std::min(threads, parts) - 1, part_work);
    }
    Py_END_ALLOW_THREADS
    // clang-format on
    for (const int code : codes) {
        if (code != TAVREL_OK) return code;
    }
    return TAVREL_OK;
}

// The result of a float32 entry: True, MemoryError for the kernel's or the
// scratch's refusal of memory, False (nothing written) for arrays it cannot
// walk.
PyObject* float_rows_result(int code) {
    if (code == TAVREL_OK) Py_RETURN_TRUE;
    if (code == TAVREL_ERROR_OUT_OF_MEMORY) return PyErr_NoMemory();
    PyErr_Format(PyExc_RuntimeError, "the kernel refused a block with %s", tavrel_error_name(code));
    return nullptr;
}

// Sets a Python error naming `entry` and returns false unless `array` is a
// writeable (when `written`) 2-D uint8 ndarray of `fibres` rows of
// support_bytes(n) bytes side by side; else fills `rows`.
bool support_rows(const char* entry, PyArrayObject* array, npy_intp fibres, npy_intp n, bool written,
                  SupportRows* rows) {
    if (PyArray_TYPE(array) != NPY_UINT8 || PyArray_NDIM(array) != 2 || PyArray_DIM(array, 0) != fibres ||
        PyArray_DIM(array, 1) != support_bytes(n) ||
        (support_bytes(n) > 1 && PyArray_STRIDE(array, 1) != 1)) {
        PyErr_Format(PyExc_ValueError,
                     "%s: the support must be a uint8 array of %zd rows of %zd bytes side by side", entry,
                     static_cast<Py_ssize_t>(fibres), static_cast<Py_ssize_t>(support_bytes(n)));
        return false;
    }
    if (written && !PyArray_ISWRITEABLE(array)) {
        PyErr_Format(PyExc_ValueError, "%s: the support array is read-only", entry);
        return false;
    }
    *rows = {reinterpret_cast<std::uint8_t*>(PyArray_BYTES(array)), PyArray_STRIDE(array, 0)};
    return true;
}

// project_float32(out, x, radius, l1_ball, support, threads) -> bool:
// writes the projection of the fibres along axis 1 of x into out, 2-D
// float32 ndarrays of one shape sharing no storage, computed in float64 and
// rounded once, on `threads` threads (this one and the pool's); and for the
// simplex, where `support` is not None, the support of the float64 result into
// it (see SupportRows). False, having written nothing, when the strides are
// no whole number of floats.
PyObject* project_float32(PyObject*, PyObject* args) {
    PyArrayObject* arrays[2] = {nullptr, nullptr};
    double radius = 1.0;
    int l1_ball = 0;
    PyObject* support_object = nullptr;
    int threads = 1;
    if (!PyArg_ParseTuple(args, "O!O!dpOi:project_float32", &PyArray_Type, &arrays[0], &PyArray_Type,
                          &arrays[1], &radius, &l1_ball, &support_object, &threads))
        return nullptr;
    if (!check_float_rows("project_float32", arrays, 2, radius)) return nullptr;
    const npy_intp fibres = PyArray_DIM(arrays[0], 0), n = PyArray_DIM(arrays[0], 1);
    SupportRows support{nullptr, 0};
    if (support_object != Py_None) {
        if (l1_ball || !PyArray_Check(support_object)) {
            PyErr_SetString(PyExc_TypeError,
                            "project_float32: the support is a uint8 ndarray, for the simplex");
            return nullptr;
        }
        if (!support_rows("project_float32", reinterpret_cast<PyArrayObject*>(support_object), fibres, n,
                          true, &support))
            return nullptr;
    }
    FloatRows out, x;
    if (!float_rows(arrays[0], &out) || !float_rows(arrays[1], &x)) Py_RETURN_FALSE;
    if (fibres == 0 || n == 0) Py_RETURN_TRUE;
    const int code = run_blocks_without_gil(
        fibres, n, threads, 1, [&](npy_intp first, npy_intp count, double* const* blocks) {
            prefetch(x, first + count, std::min(count, fibres - first - count), n);
            gather(x, first, count, n, blocks[0]);
            const int projected = project_block(blocks[0], count, n, radius, l1_ball != 0);
            if (projected != TAVREL_OK) return projected;
            if (support.first != nullptr) write_support(blocks[0], first, count, n, support);
            scatter(blocks[0], first, count, n, out);
            return projected;
        });
    return float_rows_result(code);
}

// simplex_gradient_float32(grad_in, grad, support, threads) -> bool: writes
// into grad_in the simplex's gradient with respect to the fibres projected
// (along axis 1) from grad, the gradient with respect to the projections,
// 2-D float32 ndarrays of one shape sharing no storage, and the
// projections' support as project_float32 wrote it. Computed in float64 and
// rounded once. False, having written nothing, as project_float32.
PyObject* simplex_gradient_float32(PyObject*, PyObject* args) {
    PyArrayObject* arrays[2] = {nullptr, nullptr};
    PyArrayObject* support_array = nullptr;
    int threads = 1;
    if (!PyArg_ParseTuple(args, "O!O!O!i:simplex_gradient_float32", &PyArray_Type, &arrays[0], &PyArray_Type,
                          &arrays[1], &PyArray_Type, &support_array, &threads))
        return nullptr;
    if (!check_float_rows("simplex_gradient_float32", arrays, 2, 1.0)) return nullptr;
    const npy_intp fibres = PyArray_DIM(arrays[0], 0), n = PyArray_DIM(arrays[0], 1);
    SupportRows support;
    if (!support_rows("simplex_gradient_float32", support_array, fibres, n, false, &support)) return nullptr;
    FloatRows grad_in, grad;
    if (!float_rows(arrays[0], &grad_in) || !float_rows(arrays[1], &grad)) Py_RETURN_FALSE;
    if (fibres == 0 || n == 0) Py_RETURN_TRUE;
    const int code = run_blocks_without_gil(
        fibres, n, threads, 2, [&](npy_intp first, npy_intp count, double* const* blocks) {
            double* p = blocks[0];
            double* gradient = blocks[1];
            prefetch(grad, first + count, std::min(count, fibres - first - count), n);
#if TAVREL_PYTHON_ROW_GRADIENT
            // Rows whose values lie side by side go without float64 blocks.
            if (grad.value_stride == 1 && grad_in.value_stride == 1) {
                rows_gradient(grad_in, grad, support, first, count, n);
                return TAVREL_OK;
            }
#endif
            expand_support(support, first, count, n, p);
            gather(grad, first, count, n, gradient);
            const auto length = static_cast<int32_t>(n);
            const int done = tavrel_simplex_gradient(gradient, count, length, 1, n, p, 1, n, gradient, 1, n);
            if (done == TAVREL_OK) scatter(gradient, first, count, n, grad_in);
            return done;
        });
    return float_rows_result(code);
}

// gradient_float32(grad_in, grad, projected, x, radius, threads) -> bool: writes into
// grad_in the gradient with respect to the fibres projected (along axis 1)
// from grad, the gradient with respect to their projections `projected`,
// 2-D float32 ndarrays of one shape, grad_in sharing no storage with the
// others: the simplex's when x is None, else the l1 ball's of that radius
// with x the fibres projected. Computed in float64 and rounded once; the
// support is that of the float32 projections. False, having written
// nothing, as project_float32.
PyObject* gradient_float32(PyObject*, PyObject* args) {
    PyArrayObject* arrays[4] = {nullptr, nullptr, nullptr, nullptr};
    PyObject* x_object = nullptr;
    double radius = 1.0;
    int threads = 1;
    if (!PyArg_ParseTuple(args, "O!O!O!Odi:gradient_float32", &PyArray_Type, &arrays[0], &PyArray_Type,
                          &arrays[1], &PyArray_Type, &arrays[2], &x_object, &radius, &threads))
        return nullptr;
    const bool l1_ball = x_object != Py_None;
    if (l1_ball) {
        if (!PyArray_Check(x_object)) {
            PyErr_SetString(PyExc_TypeError, "gradient_float32: x must be None or a float32 ndarray");
            return nullptr;
        }
        arrays[3] = reinterpret_cast<PyArrayObject*>(x_object);
    }
    if (!check_float_rows("gradient_float32", arrays, l1_ball ? 4 : 3, radius)) return nullptr;
    FloatRows grad_in, grad, projected, x{};
    if (!float_rows(arrays[0], &grad_in) || !float_rows(arrays[1], &grad) ||
        !float_rows(arrays[2], &projected) || (l1_ball && !float_rows(arrays[3], &x)))
        Py_RETURN_FALSE;
    const npy_intp fibres = PyArray_DIM(arrays[0], 0), n = PyArray_DIM(arrays[0], 1);
    if (fibres == 0 || n == 0) Py_RETURN_TRUE;
    const int buffers = l1_ball ? 3 : 2;
    const int code = run_blocks_without_gil(
        fibres, n, threads, buffers, [&](npy_intp first, npy_intp count, double* const* blocks) {
            double* p = blocks[0];
            double* gradient = blocks[1];
            gather(projected, first, count, n, p);
            gather(grad, first, count, n, gradient);
            const auto length = static_cast<int32_t>(n);
            int done;
            if (l1_ball) {
                double* values = blocks[2];
                gather(x, first, count, n, values);
                done = tavrel_l1_ball_gradient(gradient, count, length, 1, n, values, 1, n, p, 1, n, gradient,
                                               1, n, radius);
            } else {
                done = tavrel_simplex_gradient(gradient, count, length, 1, n, p, 1, n, gradient, 1, n);
            }
            if (done == TAVREL_OK) scatter(gradient, first, count, n, grad_in);
            return done;
        });
    return float_rows_result(code);
}

PyObject* target(PyObject*, PyObject*) { return PyUnicode_FromString(tavrel_target()); }

PyObject* version(PyObject*, PyObject*) { return PyUnicode_FromString(tavrel_version()); }

PyMethodDef core_methods[] = {
    {"project_in_place", project_in_place, METH_VARARGS,
     "project_in_place(array, axis, radius=1.0, l1_ball=False) -> bool\n\nProjects array's fibres along axis "
     "in place onto the simplex of that radius, or the l1 ball; False when its storage must be copied first "
     "(nothing written)."},
    {"project_into", project_into, METH_VARARGS,
     "project_into(out, x, axis, radius=1.0, l1_ball=False) -> bool\n\nWrites the projection of x's fibres "
     "along axis into out, of x's "
     "shape, x itself or sharing no storage with it; False when it must go through a copy (nothing "
     "written)."},
    {"gradient", gradient, METH_VARARGS,
     "gradient(grad, projected, source, axis, radius) -> bool\n\nThe backward of the projection along axis "
     "over grad: the simplex's when source is None, else the l1 ball's of that radius from source, laid out "
     "as "
     "projected; False when the arrays must be copied first (nothing written)."},
    {"project_float32", project_float32, METH_VARARGS,
     "project_float32(out, x, radius, l1_ball, support, threads) -> bool\n\nWrites the projection of the "
     "fibres along "
     "axis 1 "
     "of x "
     "(2-D float32) into out, in float64 block by block, rounded once; False when the strides must be copied "
     "first (nothing written)."},
    {"gradient_float32", gradient_float32, METH_VARARGS,
     "gradient_float32(grad_in, grad, projected, x, radius, threads) -> bool\n\nThe backward of "
     "project_float32 into "
     "grad_in: the simplex's when x is None, else the l1 ball's; False when the strides must be copied "
     "first."},
    {"simplex_gradient_float32", simplex_gradient_float32, METH_VARARGS,
     "simplex_gradient_float32(grad_in, grad, support, threads) -> bool\n\nThe simplex's backward of "
     "project_float32 into grad_in, from the support it wrote; False when the strides must be copied first."},
    {"target", target, METH_NOARGS, "target() -> str\n\nThe CPU target the kernel runs on."},
    {"version", version, METH_NOARGS, "version() -> str\n\nThe kernel library's version."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef core_module = {
    PyModuleDef_HEAD_INIT,
    "tavrel._core",
    "The binding of tavrel's kernel to NumPy arrays.",
    -1,
    core_methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__core(void) {
    import_array();
#if defined(__unix__) || defined(__APPLE__)
    if (pthread_atfork(nullptr, nullptr, forget_part_pool) != 0) {
        PyErr_SetString(PyExc_OSError, "tavrel._core: pthread_atfork failed");
        return nullptr;
    }
#endif
    PyObject* module = PyModule_Create(&core_module);
    if (module == nullptr) return nullptr;
    if (PyModule_AddIntConstant(module, "MAX_FIBRE_LENGTH", TAVREL_MAX_FIBRE_LENGTH) != 0) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
