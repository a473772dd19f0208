/*
 * Looks up the ports of device graph nodes by name: fixed nodes answer from the ports fetched at
 * their creation, while script nodes fetch a port on first use and keep it.
 */
#include "orvanta/messages.h"
#include "orvanta/oak_plugin.h"

namespace orvanta {
namespace daiPlugin {

const pybind11::object &Pipeline::NodeRecord::port(const std::string &name) const {
    const auto it = ports.find(name);
    if (it == ports.end()) throwReportedError("node port %s was not fetched", name.c_str());
    return it->second;
}

namespace {

const pybind11::object &cachedPort(const pybind11::object &ports, std::map<std::string, pybind11::object> &cache,
                                   const std::string &name) {
    auto it = cache.find(name);
    // The returned reference stays valid when other names are added later, because std::map
    // insertion moves no element.
    if (it == cache.end()) it = cache.emplace(name, ports.attr("__getitem__")(name)).first;
    return it->second;
}

} // namespace

const pybind11::object &Pipeline::ScriptNode::input(const std::string &name) {
    return cachedPort(inputs, inputCache, name);
}

const pybind11::object &Pipeline::ScriptNode::output(const std::string &name) {
    return cachedPort(outputs, outputCache, name);
}

} // namespace daiPlugin
} // namespace orvanta
