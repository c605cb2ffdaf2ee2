// Labels and file-name stems made from feature names and levels.
#include "utils.hpp"

#include <cctype>

namespace {

constexpr std::size_t kMaxStemLength = 80;
constexpr std::size_t kHashLength = 8;

// First characters of the hex SHA-256 of the name's UTF-8 bytes: keeps stripped names apart.
std::string short_hash(const py::str& text) {
    py::bytes raw = text.attr("encode")("utf-8", "surrogatepass");
    std::string digest =
        vellix::import_attr("hashlib", "sha256")(raw).attr("hexdigest")().cast<std::string>();
    return digest.substr(0, kHashLength);
}

// Whether `stem` ends in "_" and kHashLength lower-case hex digits, as a stem with a hash does.
bool ends_like_hashed(const std::string& stem) {
    if (stem.size() <= kHashLength || stem[stem.size() - kHashLength - 1] != '_') return false;
    for (std::size_t i = stem.size() - kHashLength; i < stem.size(); ++i)
        if (!std::isdigit(static_cast<unsigned char>(stem[i])) && (stem[i] < 'a' || stem[i] > 'f'))
            return false;
    return true;
}

// A file-name stem for any feature name or label: ASCII letters, digits, "-", "_" and single dots
// inside the stem, bounded length. A name that had to change, or that ends like such a stem, gets a
// short hash of the original appended, so two different names never share a stem; any other plain
// name stays as it is.
py::str custom_strip(py::object name) {
    py::str text(name);
    // unicodedata.normalize("NFKD", text).encode("ascii", "ignore"): "ü" -> "u"
    py::object folded = vellix::import_attr("unicodedata", "normalize")("NFKD", text);
    std::string ascii = py::bytes(folded.attr("encode")("ascii", "ignore")).cast<std::string>();

    std::string stem;
    for (char c : ascii) {
        const bool plain = std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
        if (c == '.' && !stem.empty() && stem.back() != '.')
            stem += c;
        else if (c == '.' && !stem.empty())
            stem.back() = '_';  // ".." never survives
        else
            stem += plain ? c : '_';
    }
    while (!stem.empty() && stem.back() == '.') stem.pop_back();
    if (stem.size() > kMaxStemLength) stem.resize(kMaxStemLength);

    // A plain name that ends like a stem with a hash ("a_b_59b271ae") gets a hash too, so that it never
    // meets the stem of the name that hash stands for.
    if (stem.empty() || py::str(stem).not_equal(text) || ends_like_hashed(stem))
        stem += "_" + short_hash(text);
    return py::str(stem);
}

// `base` when no value shows as that text, otherwise "base_1", "base_2", ... whichever is free.
py::str get_unseen_value(py::iterable values, py::str base) {
    py::set seen;
    for (py::handle value : values) seen.add(py::str(value));
    py::str candidate = base;
    for (int i = 1; seen.contains(candidate); ++i) candidate = vellix::format("{}_{}", base, i);
    return candidate;
}

// Every value as display text: control characters dropped, surrounding blanks removed, None as "".
py::list sanitize_string_list(py::iterable values) {
    py::list out;
    for (py::handle value : values) {
        if (value.is_none()) {
            out.append(py::str(""));
            continue;
        }
        std::u32string kept;
        for (char32_t c : py::str(value).cast<std::u32string>())
            if (c >= 0x20 && c != 0x7f) kept += c;
        out.append(py::cast(kept).attr("strip")());
    }
    return out;
}

// Seconds as "1 h 02 min 03 s" / "2 min 05 s" / "4.2 s"; anything that is not a number is shown as given.
py::str format_time(py::object duration) {
    const bool number = py::isinstance(duration, vellix::import_attr("numbers", "Real")) &&
                        !py::isinstance<py::bool_>(duration);
    if (!number) return py::str(duration);
    const double seconds = duration.cast<double>();
    if (!(seconds >= 0)) return py::str(duration);
    if (seconds < 60) return vellix::format("{:.1f} s", seconds);
    const long long total = static_cast<long long>(seconds + 0.5);
    const long long h = total / 3600, min = total % 3600 / 60, s = total % 60;
    if (h == 0) return vellix::format("{} min {:02d} s", min, s);
    return vellix::format("{} h {:02d} min {:02d} s", h, min, s);
}

}  // namespace

void register_names(py::module_& m) {
    m.def("custom_strip", &custom_strip, py::arg("name"), "A safe, distinct file-name stem for a name.");
    m.def("get_unseen_value", &get_unseen_value, py::arg("values"), py::arg("base"),
          "A label that none of the values shows.");
    m.def("sanitize_string_list", &sanitize_string_list, py::arg("values"),
          "The values as clean display texts.");
    m.def("format_time", &format_time, py::arg("duration"), "Display text of a duration in seconds.");
}
