/*
 * Runs one report from start to end around a caller's build function, which fills the template
 * context. The run claims its scratch folders, builds and renders with standard output diverted to
 * standard error, then saves the report and, for a remote target, pushes it. Progress is written
 * at the start, on success and on failure. Clean-up follows in either case: the steps registered
 * on the run, then the folders, then standard output.
 */
#include "vellix/report_run.hpp"

#include "vellix/helpers.hpp"
#include "vellix/lookup.hpp"
#include "vellix/scope.hpp"

namespace vellix {

namespace {

constexpr const char* kImagesDirExists =
    "The Vellix cannot be rendered in a directory that already contains a directory called 'images'. "
    "Please remove the already existing 'images' directory or specify a different location to save the "
    "Vellix.";

// The display settings of the package's pictures.
py::dict image_meta_data() {
    py::dict logo;
    logo["width"] = 40;
    logo["align"] = "right";
    logo["html"] = true;
    py::dict meta;
    meta["Orvo_Logo"] = logo;
    return meta;
}

// Swaps the stream for the whole Python process, so whoever diverts it has to put the former one
// back.
void set_stdout(py::handle stream) {
    py::setattr(import("sys"), "stdout", stream);
}

void write_progress(const py::object& config, double fraction, const char* status) {
    py::object member = late(modules::enums, "Status").attr(status);
    late(modules::utils, "write_progress")(config.attr("progress_file_path"), fraction, member);
}

// Any storage type that does not equal LOCAL counts as remote.
bool is_remote(const py::object& config) {
    py::object local = late(modules::ambrel, "StorageType").attr("LOCAL");
    return !py::object(config.attr("output_ambrel").attr("_storage_type")).equal(local);
}

bool exists(py::handle path) {
    // os.path.lexists: a dangling link is an entry too.
    return truthy(os_path("lexists")(path));
}

}  // namespace

// run_report reads "section" back out of this dict after the build, so that key has to stay. The
// section is handed the context last, when all the other entries are in place.
py::dict report_context(const ReportChapters& c) {
    py::dict context;
    context["final_model"] = c.final_model;
    context["data_info"] = c.data_info;
    context["params"] = c.params;
    context["experiment"] = c.experiment;
    context["experiment_overview"] = c.experiment_overview;
    context["model_tuning"] = c.model_tuning;
    context["images"] = c.images;
    context["version_info"] = c.version_info;
    context["final_features"] = c.final_features;
    context["generated_on"] = c.generated_on;
    context["generated_by"] = "User";
    context["section"] = c.section;
    context["pdp"] = c.pdp;
    context["response_rates"] = c.response_rates;
    context["psi"] = c.psi;
    context["pred_stats"] = c.pred_stats;
    context["user_defined_individuals"] = false;
    context["package_name"] = c.package_name;
    context["config"] = c.config;
    context["valid_strat"] = c.valid_strat;
    context["predictions"] = c.predictions;
    context["model_reproducibility"] = c.model_reproducibility;
    context["recipes"] = c.recipes;
    c.section.attr("set_context")(context);
    return context;
}

// Finds the pictures relative to the real location of `module_file`, with symbolic links resolved,
// in the templates folder beside that module's own folder. It copies into images_dir, which
// run_report creates before it calls the build function, so call it from there.
py::object ReportRun::package_images(py::handle module_file) {
    py::object here = os_path("dirname")(os_path("realpath")(module_file));
    py::object images = os_path("join")(here, "..", "templates", "images");
    late(modules::utils, "copy_dir")(images, config.attr("images_dir"));
    return late(modules::utils, "collect_images")(config, py::arg("width_map") = image_meta_data());
}

py::object run_report(py::object config, const std::function<py::dict(ReportRun&)>& build) {
    py::list artifacts;
    // Taken before anything is diverted, so that clean-up restores the stream the caller had, even
    // if that was already a replacement.
    py::object std_out = import_attr("sys", "stdout");
    ReportRun run(config, py::none());

    auto body = [&]() -> py::object {
        set_stdout(import_attr("sys", "stderr"));
        run.logger = package_logger();
        write_progress(config, 0.0, "RUNNING");
        // Must come before the mkdir below: clean-up deletes images_dir with all its content, and
        // this keeps a folder that was there beforehand out of that.
        if (exists(config.attr("images_dir"))) raise<ValueError>(kImagesDirExists);
        py::object connector = config.attr("output_ambrel");
        if (is_remote(config)) {
            run.logger.attr("info")(
                format("Checking whether {} exists and accessible", connector.attr("storage_object_path")));
            // An unreachable target fails here, before the template is loaded and the build has
            // done its work.
            connector.attr("check_access")();
        }
        config.attr("load_template")();
        py::object mkdir = import_attr("os", "mkdir");
        mkdir(config.attr("images_dir"));
        // Listed only once mkdir has succeeded, so clean-up removes no folder that this run did
        // not make. The tables folder follows the same rule.
        artifacts.append(config.attr("images_dir"));
        if (truthy(config.attr("export_artifacts"))) {
            mkdir(config.attr("tables_dir"));
            artifacts.append(config.attr("tables_dir"));
        }

        py::dict context = build(run);
        py::object section = context["section"];
        py::object rendered;
        if (py::object(config.attr("main_template_type"))
                .equal(late(modules::enums, "OutputType").attr("DOC")))
            rendered = config.attr("template").attr("render")(context, py::arg("autoescape") = true);
        else
            rendered = config.attr("template").attr("render")(context);
        section.attr("report_failures")();

        // Rendering is over, so saving and uploading run with the caller's stream again. Clean-up
        // repeats this for runs that fail earlier.
        set_stdout(std_out);
        // Saving has to happen inside the body, while the images folder still exists; clean-up
        // removes it as soon as the body returns or throws.
        py::object report_path = late(modules::utils, "save_rendered_template")(config, rendered, run.logger);
        report_path = late(modules::utils, "get_full_report_path")(report_path, config);
        write_progress(config, 1.0, "SUCCESS");
        if (is_remote(config)) {
            run.logger.attr("info")(
                format("Uploading {} to {}", report_path, connector.attr("storage_object_path")));
            // For a remote target the caller gets what push returns, not the local path.
            return connector.attr("push")(report_path);
        }
        return report_path;
    };

    auto cleanup = [&] {
        // The entry's own clean-up first (cluster objects): a failing step is logged and the others
        // still run. Then the folders this run created, and standard output as it was.
        finally(
            [&] {
                // Last registered, first undone: a step may rely on what an earlier one set up.
                for (auto it = run.cleanups_.rbegin(); it != run.cleanups_.rend(); ++it) {
                    try {
                        (*it)();
                    } catch (py::error_already_set& e) {
                        // Only ordinary exceptions are logged and passed over. An interrupt or a
                        // system exit is not derived from Exception, so it ends the loop and goes
                        // on to the caller.
                        if (!e.matches(PyExc_Exception)) throw;
                        late(modules::utils, "handle_exception")("Failed to clean up after the report",
                                                                 run.logger, py::arg("exc") = e.value());
                    }
                }
            },
            [&] {
                // The check skips a folder that is already gone, for example a tables folder that
                // lay inside the images folder just removed.
                for (py::handle path : artifacts)
                    if (exists(path)) import_attr("shutil", "rmtree")(path);
                set_stdout(std_out);
            });
    };

    return finally(
        [&]() -> py::object {
            // Nested inside the outer finally, so FAIL is written before the clean-up steps start.
            try {
                return body();
            } catch (...) {
                // Every failure, an interrupt included, is recorded before it reaches the caller.
                write_progress(config, 1.0, "FAIL");
                throw;
            }
        },
        cleanup);
}

}  // namespace vellix
