#pragma once
// The interface between the extension modules' entry points and the
// libraries of the instruction-set levels. A level's library exports one
// function per module, `int NAME(PyObject* module)`, that registers the
// module's contents and returns 0, or sets a Python error and returns -1.
#include <exception>

#include <pybind11/pybind11.h>

// The function type the entry points look up.
extern "C" typedef int (*QuorbinFillModule)(PyObject* module);

// Defines the exported function NAME, whose body fills the py::module_
// VARIABLE; exceptions become the Python error they stand for, as they would
// in a module initialiser.
#define QUORBIN_LEVEL_ENTRY(NAME, VARIABLE)                                          \
    static void NAME##_body(pybind11::module_& VARIABLE);                            \
    extern "C" __attribute__((visibility("default"))) int NAME(PyObject* module) {   \
        try {                                                                        \
            auto VARIABLE = pybind11::reinterpret_borrow<pybind11::module_>(module); \
            NAME##_body(VARIABLE);                                                   \
            return 0;                                                                \
        } catch (pybind11::error_already_set & e) {                                  \
            e.restore();                                                             \
        } catch (const pybind11::builtin_exception& e) {                             \
            e.set_error();                                                           \
        } catch (const std::exception& e) {                                          \
            PyErr_SetString(PyExc_ImportError, e.what());                            \
        }                                                                            \
        return -1;                                                                   \
    }                                                                                \
    static void NAME##_body(pybind11::module_& VARIABLE)
