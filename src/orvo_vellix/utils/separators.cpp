// Characters that feature and column names use as separators, prefixes and suffixes.
#include "vellix/py.hpp"

PYBIND11_MODULE(separators, m) {
    m.doc() = "Separator characters of feature names.";
    py::str varimp_sep("|"), csv_sep(","), xgbdump1("=");
    m.attr("varimp_sep") = varimp_sep;
    m.attr("csv_sep") = csv_sep;
    m.attr("xgbdump1") = xgbdump1;
    py::list can_t_haves;
    for (py::handle c : {py::handle(varimp_sep), py::handle(csv_sep), py::handle(xgbdump1)})
        can_t_haves.append(c);
    for (const char* c : {"]", "[", "<", "\t", "\r", "\n"}) can_t_haves.append(py::str(c));
    m.attr("can_t_haves") = can_t_haves;

    py::str orig_feat_prefix(":"), extra_prefix("."), col_sep("~"), san_sep("_");
    m.attr("orig_feat_prefix") = orig_feat_prefix;
    m.attr("gene_id_postfix") = py::str("_");
    m.attr("extra_prefix") = extra_prefix;
    m.attr("col_sep") = col_sep;
    m.attr("san_sep") = san_sep;
    py::list ours;
    for (py::handle c : {orig_feat_prefix, extra_prefix, col_sep, san_sep}) ours.append(c);
    m.attr("ours") = ours;

    // Our own separators must differ from each other and from every forbidden character. Like an
    // `assert`, the check is skipped when the interpreter runs with -O.
    if (py::module_::import("sys").attr("flags").attr("optimize").cast<int>() == 0) {
        py::set own(ours);
        py::set all(ours + can_t_haves);
        if (py::len(own) != py::len(ours) || py::len(all) != py::len(ours) + py::len(can_t_haves)) {
            vellix::raise<vellix::AssertionError>("must be different");
        }
    }
}
