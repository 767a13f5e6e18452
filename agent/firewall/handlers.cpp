#include "firewall/handlers.h"

#include "firewall/fwcmds.h"
#include "firewall/fwctl_cmds.h"
#include "firewall/fwlegacy_lists.h"
#include "firewall/fwlegacy_rules.h"

namespace kv {
namespace {

constexpr HandlerBinding kHandlers[] = {
    {181, do_ipf_start},
    {182, do_ipf_stop},
    {183, do_ipf_reload},
    {184, do_ipf_status},
    {186, do_get_ipf_legacy},
    {187, do_save_ipf},
    {188, do_get_ipfbaklist},
    {189, do_get_intlist_ipf},
    {340, do_get_fw_service_list},
    {341, do_get_fw_network_list},
    {342, do_set_fw_service_list},
    {343, do_set_fw_network_list},
    {1230, do_get_ipf},
    {1231, do_set_ipf},
    {1232, do_get_fwsrv},
    {1233, do_add_fwsrv},
    {1234, do_mod_fwsrv},
    {1235, do_del_fwsrv},
    {1236, do_get_ipfnwk},
    {1237, do_add_ipfnwk},
    {1238, do_mod_ipfnwk},
    {1239, do_del_ipfnwk},
    {1240, do_get_ipf_query},
    {1241, do_get_intlist_ipf},
};

}  // namespace

std::span<const HandlerBinding> firewall_command_handlers() { return kHandlers; }

}  // namespace kv
