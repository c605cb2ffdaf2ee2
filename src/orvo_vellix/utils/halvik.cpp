// S3 output locations: address recognition, the key pair, and the helper that uploads, checks and
// downloads objects.
#include "vellix/py.hpp"

#include "vellix/package/package.hpp"

namespace {

// Host name of the service's global endpoint; both HTTP patterns and the virtual-hosted message use it.
constexpr const char* kServiceHost = "s3.amazonaws.com";
// Characters of a bucket name, as a regular-expression class.
constexpr const char* kBucketChars = "[a-zA-Z0-9\\-_.]";

constexpr const char* kAccessKeyVar = "AWS_ACCESS_KEY_ID";
constexpr const char* kSecretKeyVar = "AWS_SECRET_ACCESS_KEY";

bool is_str(py::handle obj) {
    return PyUnicode_Check(obj.ptr());
}

// `text.split("/", 3)`: "s3:", "", bucket, key. A location too short for `needed` parts is refused
// with an out-of-range error naming the expected form.
py::list split_location(py::handle location, std::size_t needed) {
    py::list parts = py::str(location).attr("split")("/", 3);
    if (py::len(parts) < needed) {
        vellix::raise<vellix::IndexError>(
            needed > 3 ? "The S3 location {} has no key part; expected s3://<bucket>/<key>."
                       : "The S3 location {} has no bucket part; expected s3://<bucket>/<key>.",
            location);
    }
    return parts;
}

// --- address recognition -------------------------------------------------------------------------

py::object compile_pattern(const std::string& pattern) {
    return vellix::import_attr("re", "compile")(pattern);
}

// (is S3, location in "s3://" form); (False, text) for any other text; (None, None) for None.
py::tuple s3_url_checker(py::object object_path, py::object pattern_one, py::object pattern_two) {
    if (object_path.is_none()) {
        vellix::package_logger().attr("warning")("Config does not contain *output_path*.");
        return py::make_tuple(py::none(), py::none());
    }
    if (!is_str(object_path)) {
        vellix::raise<vellix::TypeError>("object_path must be str or None, got {}",
                                         py::type::of(object_path).attr("__name__"));
    }
    py::str text(object_path);
    // parsed = urllib.parse.urlparse(text): its path holds neither query, fragment nor parameters.
    py::object parsed = vellix::import_attr("urllib.parse", "urlparse")(text);
    py::str path(parsed.attr("path"));
    py::object log = vellix::package_logger();

    if (vellix::truthy(pattern_one.attr("match")(text))) {
        log.attr("info")(vellix::format(
            "Given output_path is a s3 URL matches pattern 'https://<bucket>.{}/...'.", kServiceHost));
        // The host is "<bucket>.<service host>" exactly (the pattern needs "/" right after it), so the
        // bucket is what precedes the service host, also when the bucket itself holds ".s3".
        std::string netloc = py::str(parsed.attr("netloc"));
        std::string bucket = netloc.substr(0, netloc.size() - std::string(kServiceHost).size() - 1);
        py::str location = vellix::format("s3://{}{}", bucket, path);
        log.attr("info")(vellix::format("Converted given s3 URL to URI format {}", location));
        return py::make_tuple(true, location);
    }
    if (vellix::truthy(pattern_two.attr("match")(text))) {
        log.attr("info")(vellix::format(
            "Given output_path is a s3 URL matches pattern 'https://{}/<bucket>/...' ", kServiceHost));
        py::list pieces = path.attr("split")("/", 2);
        py::object bucket = py::len(pieces) > 1 ? py::object(pieces[1]) : py::str("");
        py::object key = py::len(pieces) > 2 ? py::object(pieces[2]) : py::str("");
        py::str location = vellix::format("s3://{}/{}", bucket, key);
        log.attr("info")(vellix::format("Converted given s3 URL to URI format {}", location));
        return py::make_tuple(true, location);
    }
    if (vellix::truthy(text.attr("startswith")("s3://"))) {
        log.attr("info")("Given output_path is a s3 URI matches pattern 's3://<bucket>/...' ");
        // A user part ("key:secret@bucket") means nothing to S3 and is kept out of the location.
        return py::make_tuple(true, vellix::without_userinfo(text));
    }
    // Any other text: a local path, or an address of another service.
    log.attr("info")("Given output_path points to a local directory. ");
    return py::make_tuple(false, text);
}

// Path of the shared credentials file of the current user.
py::object credentials_file_path() {
    return vellix::os_path("join")(vellix::os_path("expanduser")("~"), ".aws/credentials");
}

// Reads the shared credentials file into `parser`. The file reader's parse errors quote the offending
// line, which may hold a secret: they are raised again naming only the file and the line numbers.
void read_credentials_file(py::object parser, py::object path) {
    py::module_ configparser = vellix::import("configparser");
    try {
        parser.attr("read")(path);
    } catch (py::error_already_set& e) {
        if (!e.matches(configparser.attr("ParsingError").ptr())) throw;
        py::list numbers;
        if (e.matches(configparser.attr("MissingSectionHeaderError").ptr())) {
            numbers.append(py::str(e.value().attr("lineno")));
        } else {
            for (py::handle error : e.value().attr("errors")) numbers.append(py::str(error[py::int_(0)]));
        }
        py::str message = vellix::format(
            "The shared credentials file {} cannot be read: line {} is not a section header or a key = value "
            "entry",
            path, py::str(", ").attr("join")(numbers));
        // raise configparser.Error(message): the caught error, which quotes the line, is not chained.
        vellix::raise_object(configparser.attr("Error"), message);
    }
}

// (access key, secret key) from the shared credentials file's section "default" when the file
// exists, else from the two environment variables; None, with the missing variable logged, when one
// of them is unset. Neither key is ever logged.
py::object get_aws_credentials_from_env() {
    py::object path = credentials_file_path();
    py::object access_key, secret_key;
    if (vellix::truthy(vellix::os_path("isfile")(path))) {
        // Values are read raw: a secret may hold "%".
        py::object parser =
            vellix::import_attr("configparser", "ConfigParser")("interpolation"_a = py::none());
        read_credentials_file(parser, path);
        access_key = parser.attr("get")("default", "aws_access_key_id");
        secret_key = parser.attr("get")("default", "aws_secret_access_key");
    } else {
        py::object environ = vellix::import_attr("os", "environ");
        access_key = environ.attr("get")(kAccessKeyVar);
        secret_key = environ.attr("get")(kSecretKeyVar);
    }
    if (access_key.is_none()) {
        vellix::package_logger().attr("error")(
            vellix::format("{} is missing in your environment.", kAccessKeyVar));
        return py::none();
    }
    if (secret_key.is_none()) {
        vellix::package_logger().attr("error")(
            vellix::format("{} is missing in your environment.", kSecretKeyVar));
        return py::none();
    }
    return py::make_tuple(access_key, secret_key);
}

// --- S3Helper ------------------------------------------------------------------------------------

void init(py::object self, py::object access_key, py::object secret_key) {
    py::module_ boto3 = vellix::import("boto3");
    // boto3.resource("s3", aws_access_key_id=..., aws_secret_access_key=...), then the client alike.
    self.attr("s3") = boto3.attr("resource")("s3", "aws_access_key_id"_a = access_key,
                                             "aws_secret_access_key"_a = secret_key);
    self.attr("s3_client") = boto3.attr("client")("s3", "aws_access_key_id"_a = access_key,
                                                  "aws_secret_access_key"_a = secret_key);
}

// Uploads `filename` and gives the location of the stored object. The local file is deleted only
// once the transfer has succeeded; a failed transfer raises and keeps it.
py::str upload_file(py::object self, py::object filename, py::object bucket_uri, py::object object_name) {
    py::list parts = split_location(bucket_uri, 4);
    py::str bucket(parts[2]);
    py::str directory(parts[3]);
    if (object_name.equal(py::str("")) && !vellix::has_report_suffix(directory)) {
        object_name = vellix::os_path("basename")(filename);
    }
    // key = posixpath.join(directory, object_name).rstrip("/")
    py::str key = vellix::import_attr("posixpath", "join")(directory, object_name).attr("rstrip")("/");
    py::str location = vellix::format("s3://{}/{}", bucket, key);
    py::object log = vellix::package_logger();
    try {
        self.attr("s3_client").attr("upload_file")(filename, bucket, key);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;  // an interrupt goes on unchanged
        log.attr("error")(e.value());
        std::string message = vellix::format("Upload of {} to {} failed: {}. The report is kept at {}.",
                                             filename, location, e.value(), filename);
        py::raise_from(e, PyExc_RuntimeError, message.c_str());
        throw py::error_already_set();
    }
    log.attr("info")("Upload to S3 Successful!!!");
    vellix::remove_local_report(filename);
    return location;
}

bool check_bucket_access(py::object self, py::object uri) {
    py::list parts = split_location(uri, 3);
    py::object log = vellix::package_logger();
    try {
        self.attr("s3").attr("meta").attr("client").attr("head_bucket")("Bucket"_a = parts[2]);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        log.attr("error")(e.value());
        return false;
    }
    log.attr("info")("Bucket exists and accessible!!!");
    return true;
}

void check_storage_access(py::object self, py::object storage_object_path) {
    if (vellix::truthy(self.attr("check_bucket_access")(storage_object_path))) return;
    vellix::raise<vellix::ValueError>(
        "The s3 bucket specified with the {} does not exist or inaccessible. \\\n"
        "                    \n"
        " Also please check whether your internet connection is stable.",
        py::str(storage_object_path));
}

py::object download_file(py::object self, py::object cache_dir, py::object bucket_uri) {
    py::list parts = split_location(bucket_uri, 4);
    py::str object_key(parts[3]);
    py::list segments = object_key.attr("split")("/");
    py::object local_path = vellix::os_path("join")(cache_dir, segments[py::len(segments) - 1]);
    vellix::package_logger().attr("info")(
        vellix::format("Downloading custom template {} to {}", bucket_uri, local_path));
    self.attr("s3_client").attr("download_file")(parts[2], object_key, local_path);
    return local_path;
}

}  // namespace

PYBIND11_MODULE(halvik, m) {
    m.doc() = "S3 output locations: address recognition, credentials and transfers.";

    const std::string host = py::str(py::str(kServiceHost).attr("replace")(".", "\\.")).cast<std::string>();
    py::object pattern_one = compile_pattern("https?://" + std::string(kBucketChars) + "*\\." + host + "/");
    py::object pattern_two = compile_pattern("https?://" + host + "/");
    py::object pattern_three = compile_pattern("s3://" + std::string(kBucketChars) + "*/");
    m.attr("URL_PATTERN_ONE") = pattern_one;
    m.attr("URL_PATTERN_TWO") = pattern_two;
    m.attr("URL_PATTERN_THREE") = pattern_three;

    m.def(
        "s3_url_checker",
        [pattern_one, pattern_two](py::object object_path) {
            return s3_url_checker(object_path, pattern_one, pattern_two);
        },
        py::arg("object_path"), "Tell whether a location is an S3 location and give it in its s3:// form.");
    m.def("get_aws_credentials_from_env", &get_aws_credentials_from_env,
          "The S3 key pair from the shared credentials file or the environment, or None.");

    vellix::Class helper(m, "S3Helper", py::tuple(), "Uploads, checks and downloads S3 objects.");
    helper
        .def("__init__", &init, py::arg("access_key"), py::arg("secret_key"),
             "Opens an S3 resource and client with the key pair.")
        .def("upload_file", &upload_file, py::arg("filename"), py::arg("bucket_uri"),
             py::arg("object_name") = py::str(""),
             "Uploads the file below the location (as `object_name`, else its own name, unless the location "
             "names a report file); deletes it once stored and gives the object's location.")
        .def("check_bucket_access", &check_bucket_access, py::arg("uri"),
             "True when the location's bucket exists and answers; False, logged, otherwise.")
        .def("check_storage_access", &check_storage_access, py::arg("storage_object_path"),
             "Raises ValueError unless the location's bucket exists and answers.")
        .def("download_file", &download_file, py::arg("cache_dir"), py::arg("bucket_uri"),
             "Downloads the location's object into the folder `cache_dir`; its local path.")
        .def(
            "pull",
            [](py::object self, py::object cache_path, py::object remote_object_path) {
                return self.attr("download_file")(cache_path, remote_object_path);
            },
            py::arg("cache_path"), py::arg("remote_object_path"),
            "Downloads the location's object into the folder `cache_path`; its local path.")
        .def(
            "push",
            [](py::object self, py::object report_path, py::object remote_output_path) {
                self.attr("upload_file")(report_path, remote_output_path);
            },
            py::arg("report_path"), py::arg("remote_output_path"),
            "Uploads the report to the location and deletes the local file once stored.");
}
