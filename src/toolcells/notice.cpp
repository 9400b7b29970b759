// Scheduled desktop notice: a one-shot hidden task of the Task Scheduler whose action
// runs PowerShell, which shows a toast.
//
// The title and the content reach the script as data only: each is carried as the
// base64 text of its UTF-8 bytes and decoded by PowerShell, so quotes, "$()",
// back-ticks or line breaks in a cell can neither end a literal of the script nor the
// command-line argument that holds it.
#include <exception>
#include <string>

#include "toolcells.hpp"

namespace toolcells {
namespace {

using namespace vcore;

const char* const kPrefix = "NotifyToastTask";
const char* const kOptions = "-NoProfile -NonInteractive -NoLogo -WindowStyle Hidden -ExecutionPolicy Bypass -Command";

// A PowerShell expression whose value is the text (decoded from base64 at run time).
py::str ps_text(py::handle text) {
    py::object utf8_bytes = py::reinterpret_borrow<py::object>(text).attr("encode")("utf-8");
    py::object b64 = import("base64").attr("b64encode")(utf8_bytes).attr("decode")("ascii");
    return py::str("[Text.Encoding]::UTF8.GetString([Convert]::FromBase64String('") + py::str(b64) + py::str("'))");
}

py::str toast_script(py::handle title, py::handle content) {
    return py::str(
               "[Windows.UI.Notifications.ToastNotificationManager, Windows.UI.Notifications, "
               "ContentType = WindowsRuntime] | Out-Null; $template = "
               "[Windows.UI.Notifications.ToastNotificationManager]::GetTemplateContent("
               "[Windows.UI.Notifications.ToastTemplateType]::ToastText01); $toastXml = "
               "$template.GetElementsByTagName('text'); $toastXml.AppendChild($template.CreateTextNode(") +
           ps_text(content) +
           py::str(
               ")) | Out-Null; $toast = [Windows.UI.Notifications.ToastNotification]::new($template); "
               "[Windows.UI.Notifications.ToastNotificationManager]::CreateToastNotifier(") +
           ps_text(title) + py::str(").Show($toast);");
}

// The start boundary: the given time, checked, or now plus the delay (local time).
py::object start_boundary(py::handle delay_seconds, py::handle target_datetime) {
    py::object dt = import("datetime");
    if (py::len(target_datetime) > 0) {
        py::object m = import("re").attr("fullmatch")(
            R"((\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2})(Z|[+-]\d{2}:\d{2})?)", target_datetime, import("re").attr("ASCII"));
        bool valid = !m.is_none();
        if (valid) {
            try {
                dt.attr("datetime").attr("strptime")(m.attr("group")(1), "%Y-%m-%dT%H:%M:%S");
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_ValueError)) throw;
                valid = false;
            }
        }
        if (!valid) {
            py::str msg = py::str("target_datetime 应为 YYYY-MM-DDTHH:MM:SS 格式的时间，收到 {!r}").format(target_datetime);
            PyErr_SetObject(PyExc_ValueError, msg.ptr());
            throw py::error_already_set();
        }
        return py::reinterpret_borrow<py::object>(target_datetime);
    }
    py::dict kw;
    kw["seconds"] = delay_seconds;
    py::object when = dt.attr("datetime").attr("now")() + dt.attr("timedelta")(**kw);
    return when.attr("strftime")("%Y-%m-%dT%H:%M:%S");
}

// A notice task that has run (its last run time is a real date) and is not running now.
bool has_fired(py::handle task) {
    try {
        if (py::int_(task.attr("State")).cast<long>() == 4) return false;
        py::object last = task.attr("LastRunTime");
        return !last.is_none() && py::int_(last.attr("year")).cast<long>() >= 1900;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_AttributeError)) throw;
        return false;
    }
}

// Earlier notices: those whose state reads 0 and those that have already fired.
void clean_up(py::handle folder) {
    // an own list of owned references: the calls below may change the service's collection
    py::list tasks = py::reinterpret_steal<py::list>(PySequence_List(folder.attr("GetTasks")(1).ptr()));
    if (!tasks) throw py::error_already_set();
    for (size_t i = 0; i < py::len(tasks); ++i) {
        py::object task = tasks[i];
        py::object name = task.attr("Name");
        if (!py::str(name).attr("startswith")(kPrefix).cast<bool>()) continue;
        bool unknown = py::int_(task.attr("State")).cast<long>() == 0;
        if (unknown || has_fired(task)) folder.attr("DeleteTask")(name, 0);
    }
}

void schedule_notice(py::handle start, py::handle script) {
    py::object service = import("win32com.client").attr("Dispatch")("Schedule.Service");
    service.attr("Connect")();
    py::object root = service.attr("GetFolder")("\\");
    clean_up(root);

    py::object task = service.attr("NewTask")(0);
    task.attr("RegistrationInfo").attr("Description") = "任务完成Toast通知";
    task.attr("RegistrationInfo").attr("Author") = "Dovrin";
    py::object settings = task.attr("Settings");
    settings.attr("Enabled") = true;
    settings.attr("StartWhenAvailable") = true;
    settings.attr("Hidden") = true;

    py::object trigger = task.attr("Triggers").attr("Create")(1);
    trigger.attr("StartBoundary") = start;
    trigger.attr("Enabled") = true;

    py::object action = task.attr("Actions").attr("Create")(0);
    action.attr("Path") = "powershell";
    action.attr("Arguments") = py::str(kOptions) + py::str(" \"") + py::reinterpret_borrow<py::str>(script) + py::str("\"");

    py::str name = py::str(kPrefix) + py::str("_") + py::str(import("uuid").attr("uuid4")());
    const int TASK_CREATE_OR_UPDATE = 6;
    root.attr("RegisterTaskDefinition")(name, task, TASK_CREATE_OR_UPDATE, "", "", 3);
}

}  // namespace

void register_notice(py::module_& m) {
    FuncSpec spec = function_spec("win_notification", {
                                                          typed("title", Check::Str),
                                                          typed("content", Check::Str),
                                                          typed("delay_seconds", Check::Int, py::int_(3)),
                                                          typed("target_datetime", Check::Str, py::str("")),
                                                      });
    def(m, spec, [](Args& a) -> py::object {
        // checked and built before anything in the scheduler is touched
        py::object start = start_boundary(a[2], a[3]);
        py::str script = toast_script(a[0], a[1]);

        py::object pythoncom = import("pythoncom");
        pythoncom.attr("CoInitialize")();
        std::exception_ptr failure;
        try {
            schedule_notice(start, script);
        } catch (...) {
            failure = std::current_exception();
        }
        pythoncom.attr("CoUninitialize")();
        if (failure) std::rethrow_exception(failure);
        return py::none();
    });
}

}  // namespace toolcells
