#include "admin/handlers.h"

#include "admin/session_cmds.h"

namespace kv {
namespace {

constexpr HandlerBinding kHandlers[] = {
    {kCmdLogout, do_cmd_logout},
    {kCmdChLang, do_ch_lang},
    {kCmdGetSessionList, do_get_session_list},
    {kCmdCloseSession, do_close_session},
    {kCmdLogdStart, do_logd_start},
    {kCmdLogdStop, do_logd_stop},
    {kCmdLogdStatus, do_logd_status},
};

}  // namespace

std::span<const HandlerBinding> admin_command_handlers() { return kHandlers; }

}  // namespace kv
