#ifndef ORVANTA_PYTHON_NAMED_PROPERTIES_H
#define ORVANTA_PYTHON_NAMED_PROPERTIES_H

// Read-write properties whose setter carries the property's name. The binding
// library leaves setters nameless, so assigning a value of the wrong type said
// only "(): incompatible function arguments"; named, it says
// "useStereo(): incompatible function arguments" and then the type it takes.

#include <pybind11/pybind11.h>

#include <utility>

namespace orvanta_python {

template <class Class, class... Options, class Setter>
pybind11::cpp_function namedSetter(const pybind11::class_<Class, Options...> &owner, const char *name,
                                   Setter &&setter) {
    return pybind11::cpp_function(std::forward<Setter>(setter), pybind11::is_method(owner), pybind11::name(name));
}

// As def_readwrite: the getter returns the member, the setter assigns it.
template <class Class, class... Options, class Member, class... Extra>
void defReadWrite(pybind11::class_<Class, Options...> &owner, const char *name, Member Class::*member,
                  const Extra &...extra) {
    const pybind11::cpp_function get([member](const Class &c) -> const Member & { return c.*member; },
                                     pybind11::is_method(owner));
    owner.def_property(name, get,
                       namedSetter(owner, name, [member](Class &c, const Member &value) { c.*member = value; }),
                       pybind11::return_value_policy::reference_internal, extra...);
}

} // namespace orvanta_python

#endif
