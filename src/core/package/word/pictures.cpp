// The pictures a report's Markdown names, as they travel with the report: embedded in the text or
// copied beside a Markdown report, and, on their way through the Word converter, as small stand-ins
// that are put back into the Word file after.
#include "vellix/py.hpp"

#include "vellix/markdown.hpp"
#include "vellix/package/save.hpp"
#include "vellix/package/word.hpp"

#include <algorithm>
#include <map>
#include <utility>

namespace {

constexpr const char* kImageLink = R"(!\[([^\]]*)\]\((<[^>]*>|[^)\s]+)\))";

bool is_remote_target(const std::string& target) {
    return target.find("://") != std::string::npos || target.rfind("data:", 0) == 0 ||
           target.rfind("#", 0) == 0;
}

// The folders whose pictures a report may carry: the scratch images folder (charts, conversions,
// package pictures) and the main template's folder. Nothing else on disk travels with a report,
// whatever a link in the rendered text names.
py::list picture_roots(py::object config) {
    py::list roots;
    // Outside a run images_dir may be None (each run makes its own).
    py::object images_dir = py::getattr(config, "images_dir", py::none());
    if (!images_dir.is_none()) roots.append(vellix::os_path("realpath")(images_dir));
    py::object template_path = py::getattr(config, "template_path", py::none());
    if (!template_path.is_none())
        roots.append(vellix::os_path("dirname")(vellix::os_path("realpath")(template_path)));
    return roots;
}

bool is_picture_name(const py::str& file) {
    std::string ext =
        py::str(vellix::os_path("splitext")(file)[py::int_(1)]).attr("lower")().cast<std::string>();
    return ext == ".png" || ext == ".jpg" || ext == ".jpeg" || ext == ".gif" || ext == ".svg";
}

// The local file a Markdown picture link's target names (unquoted, without its angle brackets), or
// None for a remote, data or fragment target.
py::object linked_file(py::str target) {
    std::string t = target.cast<std::string>();
    if (t.size() >= 2 && t.front() == '<' && t.back() == '>') t = t.substr(1, t.size() - 2);
    if (t.empty() || is_remote_target(t)) return py::none();
    return vellix::import_attr("urllib.parse", "unquote")(py::str(t));
}

// The local picture a Markdown picture link names, or None when it names no picture file inside
// one of `roots`.
py::object local_picture(py::str target, const py::list& roots) {
    py::object file = linked_file(target);
    if (file.is_none()) return py::none();
    py::str decoded(file);
    if (!is_picture_name(decoded) || !vellix::truthy(vellix::os_path("isfile")(decoded))) return py::none();
    py::str real = vellix::os_path("realpath")(decoded);
    for (py::handle root : roots) {
        py::str prefix = vellix::format("{}{}", root, vellix::import_attr("os", "sep"));
        if (vellix::truthy(real.attr("startswith")(prefix))) return decoded;
    }
    return py::none();
}

py::bytes read_bytes(py::object file) {
    py::object handle = vellix::builtin("open")(file, "rb");
    return vellix::finally([&]() -> py::bytes { return handle.attr("read")(); },
                           [&] { handle.attr("close")(); });
}

py::str mime_type(py::object file) {
    py::object guessed = vellix::import_attr("mimetypes", "guess_type")(file)[py::int_(0)];
    return guessed.is_none() ? py::str("application/octet-stream") : py::str(guessed);
}

py::str data_uri(const py::str& mime, const py::bytes& raw) {
    py::str encoded = vellix::import_attr("base64", "b64encode")(raw).attr("decode")("ascii");
    return vellix::format("data:{};base64,{}", mime, encoded);
}

py::str data_uri(py::object file) {
    return data_uri(mime_type(file), read_bytes(file));
}

// ---- stand-ins: what the Word converter reads of a PNG picture ----------------------------------

constexpr std::string_view kPngSignature("\x89PNG\r\n\x1a\n", 8);
constexpr const char* kStandInKeyword = "vellix-stand-in";
// The largest blank image a stand-in is made of (its bytes before compression): 16384 x 16384 pixels.
constexpr std::uint64_t kMostStandInBytes = std::uint64_t(16385) * 16384;

std::uint32_t read_be32(std::string_view bytes, std::size_t at) {
    return (std::uint32_t(static_cast<unsigned char>(bytes[at])) << 24) |
           (std::uint32_t(static_cast<unsigned char>(bytes[at + 1])) << 16) |
           (std::uint32_t(static_cast<unsigned char>(bytes[at + 2])) << 8) |
           std::uint32_t(static_cast<unsigned char>(bytes[at + 3]));
}

void append_be32(std::string& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

// One PNG chunk: length, type, data and the CRC of type and data.
void append_chunk(std::string& out, std::string_view type, const std::string& data) {
    append_be32(out, static_cast<std::uint32_t>(data.size()));
    std::string body = std::string(type) + data;
    out += body;
    append_be32(out, vellix::import_attr("zlib", "crc32")(py::bytes(body)).cast<std::uint32_t>());
}

// The zlib stream of a blank 8-bit grey image of `width` x `height`: every row its filter byte and
// `width` zero bytes, packed by zlib's run-length strategy without holding the image. Kept for the
// sizes asked for last: a report's charts share a few sizes.
std::string blank_image_data(std::uint32_t width, std::uint32_t height) {
    static auto* kept = new std::map<std::pair<std::uint32_t, std::uint32_t>, std::string>();
    auto found = kept->find({width, height});
    if (found != kept->end()) return found->second;
    const std::uint64_t total = std::uint64_t(height) * (1 + std::uint64_t(width));
    py::module_ zlib = vellix::import("zlib");
    py::object packer = zlib.attr("compressobj")(9, zlib.attr("DEFLATED"), 15, 9, zlib.attr("Z_RLE"));
    const std::uint64_t block = std::min<std::uint64_t>(total, std::uint64_t(1) << 20);
    py::bytes zeros(std::string(static_cast<std::size_t>(block), '\0'));
    std::string data;
    for (std::uint64_t left = total; left > 0; left -= std::min(left, block)) {
        py::bytes piece =
            left >= block ? zeros : py::bytes(std::string(static_cast<std::size_t>(left), '\0'));
        data += packer.attr("compress")(piece).cast<std::string>();
    }
    data += packer.attr("flush")().cast<std::string>();
    if (kept->size() >= 16) kept->clear();
    kept->emplace(std::make_pair(width, height), data);
    return data;
}

// A small PNG that a converter sizes exactly as the PNG `raw`: a blank grey image of the same width
// and height with the same resolution chunk, and a text chunk carrying `marker`. It is a
// complete, valid image, whatever a converter decodes of it. None when `raw` is not a PNG whose header
// and chunks before the image data can be read; such a picture travels whole.
py::object png_stand_in(const std::string& raw, const std::string& marker) {
    std::string_view bytes(raw);
    const std::size_t start = kPngSignature.size();
    if (bytes.size() < start + 25 || bytes.substr(0, start) != kPngSignature ||
        read_be32(bytes, start) != 13 || bytes.substr(start + 4, 4) != "IHDR")
        return py::none();
    const std::uint32_t width = read_be32(bytes, start + 8);
    const std::uint32_t height = read_be32(bytes, start + 12);
    if (width == 0 || height == 0 || width > 0x7FFFFFFFu || height > 0x7FFFFFFFu) return py::none();
    // A header may claim any size: a blank image beyond kMostStandInBytes is not made.
    if (std::uint64_t(height) * (1 + std::uint64_t(width)) > kMostStandInBytes) return py::none();
    std::string resolution;
    bool has_resolution = false;
    std::size_t at = start;
    for (;;) {
        if (at + 12 > bytes.size()) return py::none();
        const std::size_t length = read_be32(bytes, at);
        if (length > bytes.size() - at - 12) return py::none();
        std::string_view type = bytes.substr(at + 4, 4);
        if (type == "IDAT") break;
        if (type == "pHYs" && length == 9 && !has_resolution) {
            resolution = std::string(bytes.substr(at + 8, length));
            has_resolution = true;
        }
        at += 12 + length;
    }
    std::string header;
    append_be32(header, width);
    append_be32(header, height);
    // Eight bits of grey, not interlaced: pandoc decodes the picture, and unpacks fewer bits per pixel
    // more slowly than it inflates whole bytes.
    header += std::string("\x08\x00\x00\x00\x00", 5);
    std::string out(kPngSignature);
    append_chunk(out, "IHDR", header);
    if (has_resolution) append_chunk(out, "pHYs", resolution);
    append_chunk(out, "tEXt", std::string(kStandInKeyword) + '\0' + marker);
    append_chunk(out, "IDAT", blank_image_data(width, height));
    append_chunk(out, "IEND", "");
    return py::bytes(out);
}

// The link of a picture embedded in the text. With `stand_ins` (a dict), a PNG picture travels as its
// stand-in (see png_stand_in), recorded as stand-in bytes -> the picture's bytes; pictures with the
// same bytes share one stand-in, as they would share one data URI.
py::str embedded_link(py::object file, py::object stand_ins, py::dict& by_content,
                      const std::string& marker) {
    if (stand_ins.is_none()) return data_uri(file);
    py::str mime = mime_type(file);
    py::bytes raw = read_bytes(file);
    if (!mime.equal(py::str("image/png"))) return data_uri(mime, raw);
    py::object stand_in;
    if (by_content.contains(raw)) {
        stand_in = by_content[raw];
    } else {
        stand_in =
            png_stand_in(raw.cast<std::string>(), vellix::format("{}-{}", marker, py::len(by_content)));
        if (stand_in.is_none()) return data_uri(mime, raw);
        by_content[raw] = stand_in;
        stand_ins[stand_in] = raw;
    }
    return data_uri(mime, py::reinterpret_borrow<py::bytes>(stand_in));
}

// Makes the pictures folder of a local Markdown report, or takes the one a former report left; a
// symbolic link there is refused, also one planted after the run's first check.
void make_pictures_folder(py::object folder) {
    vellix::check_pictures_folder(folder);
    try {
        vellix::import_attr("os", "mkdir")(folder);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_FileExistsError)) throw;
    }
    vellix::check_pictures_folder(folder);
}

}  // namespace

namespace vellix::word {

py::list linked_pictures(py::str text) {
    py::list files;
    for (py::handle match : vellix::import_attr("re", "finditer")(kImageLink, text)) {
        py::object file = linked_file(match.attr("group")(2));
        if (!file.is_none()) files.append(file);
    }
    return files;
}

py::str self_contained(py::object config, py::str text, py::object folder, py::str link_prefix,
                       py::object stand_ins) {
    py::list roots = picture_roots(config);
    py::object pattern = vellix::import_attr("re", "compile")(kImageLink);
    py::dict copied;      // source file -> link
    py::dict by_content;  // picture bytes -> stand-in
    const std::string marker = stand_ins.is_none()
                                   ? std::string()
                                   : vellix::import_attr("secrets", "token_hex")(8).cast<std::string>();
    py::set used_names;
    py::list pieces;
    Py_ssize_t last = 0;
    for (py::handle match : pattern.attr("finditer")(text)) {
        Py_ssize_t start = match.attr("start")().cast<Py_ssize_t>();
        py::object file = local_picture(match.attr("group")(2), roots);
        if (file.is_none()) {
            py::object named = linked_file(match.attr("group")(2));
            if (named.is_none() || !is_missing_chart(named, config)) continue;
            // A chart that failed: its placeholder, as text.
            pieces.append(text[py::slice(last, start, 1)]);
            pieces.append(vellix::markdown_literal(py::str(kImageNotAvailable)));
            last = match.attr("end")().cast<Py_ssize_t>();
            continue;
        }
        py::str link;
        if (folder.is_none()) {
            link = embedded_link(file, stand_ins, by_content, marker);
        } else if (copied.contains(file)) {
            link = copied[file];
        } else {
            if (py::len(copied) == 0) make_pictures_folder(folder);
            py::tuple parts = vellix::os_path("splitext")(vellix::os_path("basename")(file));
            py::str stem = vellix::late(vellix::modules::utils, "custom_strip")(parts[0]);
            py::str name = vellix::format("{}{}", stem, parts[1]);
            for (int i = 1; used_names.contains(name); ++i)
                name = vellix::format("{}_{}{}", stem, i, parts[1]);
            used_names.add(name);
            // A link planted under that name is replaced, never written through.
            vellix::write_atomically(vellix::os_path("join")(folder, name), read_bytes(file));
            link = vellix::format("{}/{}", link_prefix, vellix::import_attr("urllib.parse", "quote")(name));
            copied[file] = link;
        }
        pieces.append(text[py::slice(last, start, 1)]);
        pieces.append(vellix::format("![{}]({})", match.attr("group")(1), link));
        last = match.attr("end")().cast<Py_ssize_t>();
    }
    pieces.append(text[py::slice(last, py::len(text), 1)]);
    return py::str("").attr("join")(pieces);
}

bool is_missing_chart(const py::str& file, py::object config) {
    py::object images_dir = py::getattr(config, "images_dir", py::none());
    if (images_dir.is_none() || !is_picture_name(file) || vellix::truthy(vellix::os_path("exists")(file)))
        return false;
    py::str folder =
        vellix::format("{}{}", vellix::os_path("realpath")(images_dir), vellix::import_attr("os", "sep"));
    return vellix::truthy(py::str(vellix::os_path("realpath")(file)).attr("startswith")(folder));
}

void restore_pictures(py::object path, py::dict stand_ins) {
    if (py::len(stand_ins) == 0) return;
    py::module_ zipfile = vellix::import("zipfile");
    py::list entries;
    vellix::with(zipfile.attr("ZipFile")(path), [&](py::object source) {
        for (py::handle info : source.attr("infolist")())
            entries.append(py::make_tuple(info, source.attr("read")(info)));
    });
    bool restored = false;
    py::object buffer = vellix::import_attr("io", "BytesIO")();
    vellix::with(zipfile.attr("ZipFile")(buffer, "w", zipfile.attr("ZIP_DEFLATED")), [&](py::object target) {
        for (py::handle entry : entries) {
            py::object info = entry[py::int_(0)];
            py::object data = entry[py::int_(1)];
            if (stand_ins.contains(data)) {
                data = stand_ins[data];
                // A PNG is compressed already.
                info.attr("compress_type") = zipfile.attr("ZIP_STORED");
                restored = true;
            }
            target.attr("writestr")(info, data);
        }
    });
    if (restored) write_atomically(path, buffer.attr("getvalue")());
}

}  // namespace vellix::word
