#include "firewall/handlers.h"

#include "firewall/fwlegacy_lists.h"
#include "firewall/fwlegacy_rules.h"

namespace kv {
namespace {

constexpr HandlerBinding kHandlers[] = {
    {186, do_get_ipf_legacy},
    {187, do_save_ipf},
    {340, do_get_fw_service_list},
    {341, do_get_fw_network_list},
    {342, do_set_fw_service_list},
    {343, do_set_fw_network_list},
};

}  // namespace

std::span<const HandlerBinding> firewall_command_handlers() { return kHandlers; }

}  // namespace kv
