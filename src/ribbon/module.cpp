// vantorpy.ribbon: the settings store, the settings dialog and the help command.
// Loading it binds its libraries, takes the two synchronous tool functions from
// toolcells, computes the settings file's path and creates its functions; it
// reads no file, opens no window and starts no thread.
#include <pybind11/pybind11.h>

#include "ribbon.hpp"

namespace py = pybind11;
using namespace vcore;

namespace ribbon {


}  // namespace ribbon

PYBIND11_MODULE(ribbon, m) {
    using namespace ribbon;
    set_module(m);

    // 1. runtime facilities, the Tk toolkit and the host
    import_into(m, "json");
    import_into(m, "os");
    import_into(m, "sys");
    import_into(m, "threading");
    import_into(m, "webbrowser");
    import_name_into(m, "pathlib", "Path");
    import_into(m, "tkinter", "tk");
    import_name_into(m, "tkinter", "font");
    import_name_into(m, "tkinter", "messagebox");
    import_name_into(m, "tkinter", "ttk");
    import_into(m, "xloil", "xlo");
    import_name_into(m, "xloil", "log");

    // 2. the synchronous tool functions that the connection tests call
    import_name_into(m, "vantorpy.toolcells", "llm_sync");
    import_name_into(m, "vantorpy.toolcells", "send_mail_sync");

    // 3. the settings file: %APPDATA%/xlOil/config.json (~/.config/xlOil/config.json where
    //    the environment names no APPDATA folder, so the settings and the charts still load)
    m.attr("CONFIG_FILE_PATH") = config_file_path_from_env();
    m.attr("WEBSITE_URL") = kWebsiteUrl;
    m.attr("GEO_LOOKUP_URL") = kGeoLookupUrl;

    // 4. functions and classes
    define_store(m);
    m.attr("PlaceholderEntry") = make_placeholder_entry_class();
    define_center_toplevel_window(m);
    define_show_config_dialog(m);
    define_open_website(m);
}
