/*
 * Binds each console command id of the access-control policy to its handler function in one
 * constant table. policy_command_handlers hands that table out as a read-only span. The
 * distribution ids from 5051 upward are ordinary rows alongside the console ids. In each of those
 * pairs, the tget handler has the lower id and the tset handler the one after it.
 */
#include "policy/handlers.h"

#include "policy/acl_state_cmds.h"
#include "policy/dp_facl_cmds.h"
#include "policy/facl_cmds.h"
#include "policy/fgroup_cmds.h"
#include "policy/extac_cmds.h"
#include "policy/iprac_cmds.h"
#include "policy/kill_cmds.h"
#include "policy/pam_files.h"
#include "policy/pamsm_cmds.h"
#include "policy/permitcmd_cmds.h"
#include "policy/polgrp_cmds.h"
#include "policy/rbac_cmds.h"
#include "policy/rstcmd_cmds.h"
#include "policy/setuid_cmds.h"

namespace kv {
namespace {

// The table has 78 rows, listed in ascending id order with each id once. Within a family, a get id
// usually comes first, then add, modify and delete. A new command needs a row here with the
// handler from its family's header.
constexpr HandlerBinding kHandlers[] = {
    {148, do_get_mod_opmode},
    {149, do_set_mod_opmode},
    {361, do_get_rstcmd},
    {362, do_add_rstcmd},
    {363, do_del_rstcmd},
    {364, do_del_rstcmd_all},
    {365, do_mod_rstcmd_en},
    {380, do_get_rbac},
    {381, do_add_rbac},
    {382, do_mod_rbac},
    {383, do_del_rbac},
    {1001, do_get_polgrp_entry},
    {1002, do_get_polgrp_info},
    {1003, do_add_polgrp},
    {1004, do_mod_polgrp},
    {1005, do_del_polgrp},
    {1006, do_del_all_polgrp},
    {1011, do_get_fgrp_entry},
    {1012, do_get_fgrp_info},
    {1013, do_add_fgroup},
    {1014, do_mod_fgroup},
    {1015, do_del_fgroup},
    {1016, do_del_all_fgroup},
    {1017, do_turn_acl},
    {1018, do_update_inode},
    {1021, do_get_facl_entry},
    {1022, do_get_facl_info},
    {1023, do_add_facl},
    {1024, do_mod_facl},
    {1025, do_del_facl},
    {1026, do_del_all_facl},
    {1031, do_get_kacl_entry},
    {1032, do_add_kacl},
    {1033, do_mod_kacl},
    {1034, do_del_kacl},
    {1035, do_del_all_kacl},
    {1041, do_get_spacl_entry},
    {1042, do_add_spacl},
    {1043, do_mod_spacl},
    {1044, do_del_spacl},
    {1045, do_del_all_spacl},
    {1046, do_find_suid_prog},
    {1151, do_get_permitcmd_list},
    {1152, do_add_permitcmd},
    {1153, do_mod_permitcmd},
    {1154, do_del_permitcmd},
    {1155, do_del_permitcmd_all},
    {1161, do_get_pacl_svclist},
    {1162, do_set_pacl_svclist},
    {1163, do_get_pacl_user},
    {1164, do_set_pacl_user},
    {1165, do_get_pacl_group},
    {1166, do_set_pacl_group},
    {1167, do_get_pacl_default},
    {1168, do_set_pacl_default},
    {1171, do_get_iprac_user},
    {1172, do_set_iprac_user},
    {1173, do_get_iprac_group},
    {1174, do_set_iprac_group},
    {1175, do_get_iprac_dflt},
    {1176, do_set_iprac_dflt},
    {1211, do_get_extac_list},
    {1221, do_get_pamsm_svclist},
    {1222, do_set_pamsm_svclist},
    {1223, do_get_pamsm_rule},
    {1224, do_set_pamsm_rule},
    {1225, do_get_pamsm_ip},
    {1226, do_set_pamsm_ip},
    {5051, do_dp_tget_facl},
    {5052, do_dp_tset_facl},
    {5056, do_dp_tget_kacl},
    {5057, do_dp_tset_kacl},
    {5061, do_dp_tget_spacl},
    {5062, do_dp_tset_spacl},
    {5071, do_dp_tget_permitcmd},
    {5072, do_dp_tset_permitcmd},
    {5076, do_dp_tget_rstcmd},
    {5077, do_dp_tset_rstcmd},
};

}  // namespace

// The span views the static constexpr array directly, so it stays valid for the whole program and
// nothing is allocated.
std::span<const HandlerBinding> policy_command_handlers() { return kHandlers; }

}  // namespace kv
