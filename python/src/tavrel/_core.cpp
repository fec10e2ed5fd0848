// tavrel._core: the binding of the kernel's C entry tavrel_project_fibres to
// NumPy arrays. It takes one float64 array and an axis that tavrel's Python
// layer (_numpy.py) has checked, walks the array's fibres along that axis as
// they lie in memory, and hands them to the kernel with the GIL released.
// An array whose strides the kernel cannot take as they are (byte-swapped,
// misaligned, strides not a multiple of a double, values shared between
// fibres) is left alone and reported, and the Python layer projects a copy.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

#include <algorithm>
#include <cstdint>

#include "tavrel.h"

namespace {

// One axis of the walk: its extent and its stride in doubles.
struct WalkAxis {
    npy_intp extent;
    npy_intp stride;
};

// The fibres of an array along one axis as the kernel walks them: groups of
// `count` fibres `fibre_stride` apart, one group at each index of the outer
// axes. NumPy arrays have at most NPY_MAXDIMS axes.
struct FibreWalk {
    double* base;
    npy_intp count;
    npy_intp fibre_stride;
    int32_t length;
    npy_intp value_stride;
    int outer_count;
    WalkAxis outer[NPY_MAXDIMS];
};

// True when no two index tuples of the axes (strides taken as their absolute
// values) address the same double: with the axes sorted by stride, each
// stride exceeds the span of the smaller ones. A sufficient test, exact for
// every layout NumPy makes by slicing, transposing and reshaping.
bool axes_are_disjoint(WalkAxis* axes, int n) {
    std::sort(axes, axes + n, [](const WalkAxis& a, const WalkAxis& b) { return a.stride < b.stride; });
    npy_intp span = 0;  // the largest offset the smaller axes reach
    for (int i = 0; i < n; ++i) {
        if (axes[i].stride <= span) return false;
        span += (axes[i].extent - 1) * axes[i].stride;
    }
    return true;
}

// Plans the walk of `array`'s fibres along `axis` (0 <= axis < ndim). Returns
// false when the kernel cannot take the array's storage as it is; `*empty` is
// set when there is nothing to project.
bool plan_walk(PyArrayObject* array, int axis, FibreWalk* walk, bool* empty) {
    const int ndim = PyArray_NDIM(array);
    const npy_intp* shape = PyArray_DIMS(array);
    const npy_intp* strides = PyArray_STRIDES(array);
    const npy_intp value_size = static_cast<npy_intp>(sizeof(double));
    char* base = PyArray_BYTES(array);

    *empty = PyArray_SIZE(array) == 0;
    if (*empty) return true;
    if (reinterpret_cast<std::uintptr_t>(base) % alignof(double) != 0) return false;

    // The outer axes of more than one index, each turned to a positive
    // stride by starting from its last index (the order in which fibres are
    // visited changes no fibre's bits).
    WalkAxis outer[NPY_MAXDIMS];
    WalkAxis all[NPY_MAXDIMS];
    int outer_count = 0, all_count = 0;
    for (int d = 0; d < ndim; ++d) {
        // An axis of one index is never stepped along: its stride, which
        // NumPy leaves free, does not matter.
        if (shape[d] == 1) continue;
        if (strides[d] % value_size != 0) return false;
        npy_intp stride = strides[d] / value_size;
        all[all_count++] = {shape[d], stride < 0 ? -stride : stride};
        if (d == axis) continue;
        if (stride < 0) {
            base += (shape[d] - 1) * strides[d];
            stride = -stride;
        }
        outer[outer_count++] = {shape[d], stride};
    }
    if (!axes_are_disjoint(all, all_count)) return false;

    // Outer axes that continue one another (the larger stride is the span of
    // the smaller) become one; the smallest stride goes to the kernel.
    std::sort(outer, outer + outer_count,
              [](const WalkAxis& a, const WalkAxis& b) { return a.stride < b.stride; });
    int merged = 0;
    for (int i = 0; i < outer_count; ++i) {
        if (merged > 0 && outer[i].stride == outer[merged - 1].stride * outer[merged - 1].extent) {
            outer[merged - 1].extent *= outer[i].extent;
        } else {
            outer[merged++] = outer[i];
        }
    }

    walk->base = reinterpret_cast<double*>(base);
    walk->length = static_cast<int32_t>(shape[axis]);
    walk->value_stride = shape[axis] > 1 ? strides[axis] / value_size : 1;
    walk->count = merged > 0 ? outer[0].extent : 1;
    walk->fibre_stride = merged > 0 ? outer[0].stride : 1;
    walk->outer_count = merged > 0 ? merged - 1 : 0;
    std::copy(outer + 1, outer + std::max(merged, 1), walk->outer);
    return true;
}

// Runs the kernel over every group of the walk, the outer indices counted
// like an odometer. Returns the first code other than TAVREL_OK, which the
// checks before make impossible.
int run_walk(const FibreWalk& walk) {
    npy_intp index[NPY_MAXDIMS] = {0};
    double* group = walk.base;
    for (;;) {
        const int code =
            tavrel_project_fibres(group, walk.count, walk.length, walk.value_stride, walk.fibre_stride);
        if (code != TAVREL_OK) return code;
        int d = 0;
        for (; d < walk.outer_count; ++d) {
            group += walk.outer[d].stride;
            if (++index[d] < walk.outer[d].extent) break;
            group -= walk.outer[d].extent * walk.outer[d].stride;
            index[d] = 0;
        }
        if (d == walk.outer_count) return TAVREL_OK;
    }
}

// project_in_place(array, axis) -> bool: projects, in place, every fibre of
// `array` (a writeable float64 ndarray of native byte order) along `axis`
// (0 <= axis < ndim, fibres of at most TAVREL_MAX_FIBRE_LENGTH values).
// Returns False, having written nothing, when the kernel cannot take the
// array's storage as it is.
PyObject* project_in_place(PyObject*, PyObject* args) {
    PyArrayObject* array = nullptr;
    int axis = 0;
    if (!PyArg_ParseTuple(args, "O!i:project_in_place", &PyArray_Type, &array, &axis)) return nullptr;
    const int ndim = PyArray_NDIM(array);
    if (PyArray_TYPE(array) != NPY_DOUBLE) {
        PyErr_SetString(PyExc_TypeError, "project_in_place: the array must be float64");
        return nullptr;
    }
    if (!PyArray_ISWRITEABLE(array)) {
        PyErr_SetString(PyExc_ValueError, "project_in_place: the array is read-only");
        return nullptr;
    }
    if (axis < 0 || axis >= ndim) {
        PyErr_Format(PyExc_ValueError, "project_in_place: axis %d is not one of the array's %d axes", axis,
                     ndim);
        return nullptr;
    }
    if (PyArray_DIM(array, axis) > TAVREL_MAX_FIBRE_LENGTH) {
        PyErr_Format(PyExc_ValueError, "project_in_place: fibres of %zd values, more than %d",
                     static_cast<Py_ssize_t>(PyArray_DIM(array, axis)), TAVREL_MAX_FIBRE_LENGTH);
        return nullptr;
    }
    if (!PyArray_ISNOTSWAPPED(array)) Py_RETURN_FALSE;

    FibreWalk walk;
    bool empty = false;
    if (!plan_walk(array, axis, &walk, &empty)) Py_RETURN_FALSE;
    if (empty) Py_RETURN_TRUE;

    int code = TAVREL_OK;
    Py_BEGIN_ALLOW_THREADS code = run_walk(walk);
    Py_END_ALLOW_THREADS if (code != TAVREL_OK) {
        PyErr_Format(PyExc_RuntimeError, "project_in_place: the kernel refused the walk with code %d", code);
        return nullptr;
    }
    Py_RETURN_TRUE;
}

// The fibres of two arrays of one shape along one axis, walked together:
// the groups of the kernel's fibres entry out of place, with the strides of
// each array, in doubles.
struct PairedWalk {
    double* to;
    const double* from;
    npy_intp count;
    npy_intp to_fibre_stride, from_fibre_stride;
    int32_t length;
    npy_intp to_value_stride, from_value_stride;
    int outer_count;
    WalkAxis to_outer[NPY_MAXDIMS], from_outer[NPY_MAXDIMS];
};

// Plans the walk of `from`'s fibres along `axis` into `to`'s, arrays of one
// shape with at least one element; false when either array's storage is not
// one the kernel takes as it is (not aligned, strides not a multiple of a
// double, fibres of `to` that share values).
bool plan_paired_walk(PyArrayObject* to, PyArrayObject* from, int axis, PairedWalk* walk) {
    const int ndim = PyArray_NDIM(to);
    const npy_intp* shape = PyArray_DIMS(to);
    const npy_intp* to_strides = PyArray_STRIDES(to);
    const npy_intp* from_strides = PyArray_STRIDES(from);
    const npy_intp value_size = static_cast<npy_intp>(sizeof(double));
    char* to_base = PyArray_BYTES(to);
    char* from_base = PyArray_BYTES(from);
    if (reinterpret_cast<std::uintptr_t>(to_base) % alignof(double) != 0 ||
        reinterpret_cast<std::uintptr_t>(from_base) % alignof(double) != 0)
        return false;
    struct Pair {
        npy_intp extent, to_stride, from_stride;
    };
    Pair outer[NPY_MAXDIMS];
    WalkAxis all[NPY_MAXDIMS];
    int outer_count = 0, all_count = 0;
    for (int d = 0; d < ndim; ++d) {
        if (shape[d] == 1) continue;
        if (to_strides[d] % value_size != 0 || from_strides[d] % value_size != 0) return false;
        npy_intp t = to_strides[d] / value_size, f = from_strides[d] / value_size;
        all[all_count++] = {shape[d], t < 0 ? -t : t};
        if (d == axis) continue;
        // Both arrays step the same index backwards where `to` steps down.
        if (t < 0) {
            to_base += (shape[d] - 1) * to_strides[d];
            from_base += (shape[d] - 1) * from_strides[d];
            t = -t;
            f = -f;
        }
        outer[outer_count++] = {shape[d], t, f};
    }
    if (!axes_are_disjoint(all, all_count)) return false;
    std::sort(outer, outer + outer_count,
              [](const Pair& a, const Pair& b) { return a.to_stride < b.to_stride; });
    // Axes that continue one another in both arrays become one.
    int merged = 0;
    for (int i = 0; i < outer_count; ++i) {
        if (merged > 0 && outer[i].to_stride == outer[merged - 1].to_stride * outer[merged - 1].extent &&
            outer[i].from_stride == outer[merged - 1].from_stride * outer[merged - 1].extent) {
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
    walk->count = merged > 0 ? outer[0].extent : 1;
    walk->to_fibre_stride = merged > 0 ? outer[0].to_stride : 1;
    walk->from_fibre_stride = merged > 0 ? outer[0].from_stride : 1;
    walk->outer_count = merged > 0 ? merged - 1 : 0;
    for (int i = 1; i < merged; ++i) {
        walk->to_outer[i - 1] = {outer[i].extent, outer[i].to_stride};
        walk->from_outer[i - 1] = {outer[i].extent, outer[i].from_stride};
    }
    return true;
}

// Runs the kernel's out-of-place entry over every group of the paired walk.
// Returns the first code other than TAVREL_OK (a source the kernel refuses,
// such as a broadcast one with a zero stride), having written nothing then.
int run_paired_walk(const PairedWalk& walk) {
    npy_intp index[NPY_MAXDIMS] = {0};
    double* to = walk.to;
    const double* from = walk.from;
    for (;;) {
        const int code = tavrel_project_fibres_into(to, walk.count, walk.length, walk.to_value_stride,
                                                    walk.to_fibre_stride, from, walk.from_value_stride,
                                                    walk.from_fibre_stride);
        if (code != TAVREL_OK) return code;
        int d = 0;
        for (; d < walk.outer_count; ++d) {
            to += walk.to_outer[d].stride;
            from += walk.from_outer[d].stride;
            if (++index[d] < walk.to_outer[d].extent) break;
            to -= walk.to_outer[d].extent * walk.to_outer[d].stride;
            from -= walk.from_outer[d].extent * walk.from_outer[d].stride;
            index[d] = 0;
        }
        if (d == walk.outer_count) return TAVREL_OK;
    }
}

// project_into(out, x, axis) -> bool: writes the projection of every fibre of
// `x` along `axis` into `out`, both float64 ndarrays of native byte order and
// of one shape with at least one element, out writeable and sharing no
// storage with x, axis checked, fibres of at most TAVREL_MAX_FIBRE_LENGTH
// values. One pass over the values instead of a copy and a projection.
// Returns False, having written nothing, when the kernel cannot take the
// arrays as they are.
PyObject* project_into(PyObject*, PyObject* args) {
    PyArrayObject* to = nullptr;
    PyArrayObject* from = nullptr;
    int axis = 0;
    if (!PyArg_ParseTuple(args, "O!O!i:project_into", &PyArray_Type, &to, &PyArray_Type, &from, &axis))
        return nullptr;
    if (PyArray_TYPE(to) != NPY_DOUBLE || PyArray_TYPE(from) != NPY_DOUBLE || !PyArray_ISWRITEABLE(to) ||
        PyArray_NDIM(to) != PyArray_NDIM(from) || axis < 0 || axis >= PyArray_NDIM(to) ||
        PyArray_SIZE(to) == 0 ||
        !PyArray_CompareLists(PyArray_DIMS(to), PyArray_DIMS(from), PyArray_NDIM(to)) ||
        PyArray_DIM(to, axis) > TAVREL_MAX_FIBRE_LENGTH) {
        PyErr_SetString(PyExc_ValueError, "project_into: the arrays are not ones it takes");
        return nullptr;
    }
    if (!PyArray_ISNOTSWAPPED(to) || !PyArray_ISNOTSWAPPED(from)) Py_RETURN_FALSE;
    PairedWalk walk;
    if (!plan_paired_walk(to, from, axis, &walk)) Py_RETURN_FALSE;
    int code = TAVREL_OK;
    Py_BEGIN_ALLOW_THREADS code = run_paired_walk(walk);
    Py_END_ALLOW_THREADS if (code != TAVREL_OK) Py_RETURN_FALSE;
    Py_RETURN_TRUE;
}

PyObject* target(PyObject*, PyObject*) { return PyUnicode_FromString(tavrel_target()); }

PyObject* version(PyObject*, PyObject*) { return PyUnicode_FromString(tavrel_version()); }

PyMethodDef core_methods[] = {
    {"project_in_place", project_in_place, METH_VARARGS,
     "project_in_place(array, axis) -> bool\n\nProjects array's fibres along axis in place; False when its "
     "storage must be copied first (nothing written)."},
    {"project_into", project_into, METH_VARARGS,
     "project_into(out, x, axis) -> bool\n\nWrites the projection of x's fibres along axis into out, of x's "
     "shape and sharing no storage with it; False when it must go through a copy (nothing written)."},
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
    PyObject* module = PyModule_Create(&core_module);
    if (module == nullptr) return nullptr;
    if (PyModule_AddIntConstant(module, "MAX_FIBRE_LENGTH", TAVREL_MAX_FIBRE_LENGTH) != 0) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
