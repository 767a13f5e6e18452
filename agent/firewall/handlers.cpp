/*
 * Binds each firewall command id to the handler that serves it, for kvad's dispatch table. Every
 * handler is wrapped by fw_budgeted, so the programs it runs share one FwCommandBudget that lives
 * as long as the call. Ids 189 and 1241 both lead to do_get_intlist_ipf.
 */
#include "firewall/handlers.h"

#include "firewall/fwcmds.h"
#include "firewall/fwctl_cmds.h"
#include "firewall/fwlegacy_lists.h"
#include "firewall/fwlegacy_rules.h"

namespace kv {
namespace {

constexpr HandlerBinding kHandlers[] = {
    {181, fw_budgeted<do_ipf_start>},
    {182, fw_budgeted<do_ipf_stop>},
    {183, fw_budgeted<do_ipf_reload>},
    {184, fw_budgeted<do_ipf_status>},
    {186, fw_budgeted<do_get_ipf_legacy>},
    {187, fw_budgeted<do_save_ipf>},
    {188, fw_budgeted<do_get_ipfbaklist>},
    {189, fw_budgeted<do_get_intlist_ipf>},
    {340, fw_budgeted<do_get_fw_service_list>},
    {341, fw_budgeted<do_get_fw_network_list>},
    {342, fw_budgeted<do_set_fw_service_list>},
    {343, fw_budgeted<do_set_fw_network_list>},
    {1230, fw_budgeted<do_get_ipf>},
    {1231, fw_budgeted<do_set_ipf>},
    {1232, fw_budgeted<do_get_fwsrv>},
    {1233, fw_budgeted<do_add_fwsrv>},
    {1234, fw_budgeted<do_mod_fwsrv>},
    {1235, fw_budgeted<do_del_fwsrv>},
    {1236, fw_budgeted<do_get_ipfnwk>},
    {1237, fw_budgeted<do_add_ipfnwk>},
    {1238, fw_budgeted<do_mod_ipfnwk>},
    {1239, fw_budgeted<do_del_ipfnwk>},
    {1240, fw_budgeted<do_get_ipf_query>},
    {1241, fw_budgeted<do_get_intlist_ipf>},
};

}  // namespace

// The span views the static array, so the caller may keep it for as long as the program runs.
std::span<const HandlerBinding> firewall_command_handlers() { return kHandlers; }

}  // namespace kv
