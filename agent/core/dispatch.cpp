/*
 * Routes each command read from a console connection to its handler through one table of rows
 * sorted by command id. Each row names the phases its command is allowed in, whether it changes
 * state, and what follows its result. The table is copied once into static storage, handlers
 * missing from it are filled in by bind_command_handlers, and lookups are binary searches, so ids
 * must stay strictly increasing. run_prelogin_loop serves commands before login and, when a login,
 * real-time, update or distribution command succeeds, opens the session and hands the connection
 * to that session's loop. run_rm_session_loop then serves in-session commands until one ends the
 * session, a read or handler fails, or termination is requested.
 */
#include "core/dispatch.h"

#include <algorithm>
#include <array>
#include <memory>
#include <string>

#include "core/agentlog.h"
#include "core/agentstate.h"
#include "core/distsession.h"
#include "core/auth.h"
#include "core/config.h"
#include "core/login.h"
#include "core/messages.h"
#include "core/procutil.h"
#include "core/rtsession.h"
#include "core/toolrun.h"
#include "core/update.h"

namespace kv {
namespace {

// Fits do_kv_probe to the handler signature by passing the peer's address text. KV_PROBE and
// KV_SVRINFO both use it, one before login and one in a session.
int probe_row(Connection& c, CommandPacket& packet, SessionContext& ctx) {
  return do_kv_probe(c, packet, ctx.peer.c_str());
}

// The comment beside a row without a handler names the handler that is
// bound into it.
constexpr CommandRow kRows[] = {
    {127, "KV_MLOGIN", do_cmd_login, kBeforeLogin, AfterResult::kMainLogin},
    {128, "KV_LOGIN", do_cmd_login, kBeforeLogin, AfterResult::kLogin},
    {129, "KV_LOGOUT", nullptr, kInSession, AfterResult::kEndsSession},  // do_cmd_logout
    {130, "CH_SOPW", nullptr, kInSession, AfterResult::kReturn},  // do_ch_sopw
    {131, "CH_LANG", nullptr, kInSession, AfterResult::kReturn},  // do_ch_lang
    {135, "GET_SESSION_LIST", nullptr, kBeforeLogin | kInSession, AfterResult::kReturn},  // do_get_session_list
    {136, "CLOSE_SESSION", nullptr, kInSession | kChangesState, AfterResult::kReturn},  // do_close_session
    {141, "IPS_START", nullptr, kInSession | kChangesState, AfterResult::kReturn},  // do_ips_start
    {142, "IPS_STOP", nullptr, kInSession | kChangesState, AfterResult::kReturn},  // do_ips_stop
    {143, "IPS_STATUS", nullptr, kInSession, AfterResult::kReturn},  // do_ips_status
    {144, "GET_IPS", nullptr, kInSession, AfterResult::kReturn},  // do_get_ips
    {145, "SET_IPS", nullptr, kInSession | kChangesState, AfterResult::kReturn},  // do_set_ips
    {148, "GET_MOD_OPMODE", nullptr, kInSession, AfterResult::kReturn},  // do_get_mod_opmode
    {149, "SET_MOD_OPMODE", nullptr, kInSession | kChangesState, AfterResult::kReturn},  // do_set_mod_opmode
    {151, "GET_FILES", nullptr, kInSession, AfterResult::kReturn},  // do_get_files
    {152, "SET_FILES", nullptr, kInSession | kChangesState, AfterResult::kReturn},  // do_set_files
    {153, "CLR_FILES", nullptr, kInSession | kChangesState, AfterResult::kReturn},  // do_clr_files
    {156, "GET_PS", nullptr, kInSession, AfterResult::kReturn},  // do_get_ps
    {157, "KILL_PS", nullptr, kInSession | kChangesState, AfterResult::kReturn},  // do_kill_ps
    {158, "SET_PS", nullptr, kInSession | kChangesState, AfterResult::kReturn},  // do_set_ps
    {159, "CLEAR_PS", nullptr, kInSession | kChangesState, AfterResult::kReturn},  // do_clear_ps
    {160, "INIT_PS", nullptr, kInSession | kChangesState, AfterResult::kReturn},  // do_init_ps
    {161, "GET_MU", nullptr, kInSession, AfterResult::kReturn},  // do_get_mudb
    {162, "ADD_MU", nullptr, kInSession | kChangesState, AfterResult::kReturn},  // do_add_mudb
    {163, "MOD_MU", nullptr, kInSession | kChangesState, AfterResult::kReturn},  // do_mod_mudb
    {164, "DEL_MU", nullptr, kInSession | kChangesState, AfterResult::kReturn},  // do_del_mudb
    {165, "DEL_MUALL", nullptr, kInSession | kChangesState, AfterResult::kReturn},  // do_del_all_mudb
    {167, "INIT_SECPASS", nullptr, kInSession | kChangesState, AfterResult::kReturn},  // do_init_secpass
    {171, "GET_CAT", nullptr, kInSession, AfterResult::kReturn},  // do_get_mcdb
    {172, "ADD_CAT", nullptr, kInSession | kChangesState, AfterResult::kReturn},  // do_add_mcdb
    {173, "MOD_CAT", nullptr, kInSession | kChangesState, AfterResult::kReturn},  // do_mod_mcdb
    {174, "DEL_CAT", nullptr, kInSession | kChangesState, AfterResult::kReturn},  // do_del_mcdb
    {175, "DEL_CATALL", nullptr, kInSession | kChangesState, AfterResult::kReturn},  // do_del_all_mcdb
    {181, "IPF_START", nullptr, kInSession | kChangesState, AfterResult::kReturn},  // do_ipf_start
    {182, "IPF_STOP", nullptr, kInSession | kChangesState, AfterResult::kReturn},  // do_ipf_stop
    {183, "IPF_RELOAD", nullptr, kInSession | kChangesState, AfterResult::kReturn},  // do_ipf_reload
    {184, "IPF_STATUS", nullptr, kInSession, AfterResult::kReturn},  // do_ipf_status
    {186, "GET_IPF", nullptr, kInSession | kChangesState, AfterResult::kReturn},  // do_get_ipf_legacy: may write the agent rule
    {187, "SAVE_IPF", nullptr, kInSession | kChangesState, AfterResult::kReturn},  // do_save_ipf
    {188, "GET_IPFBAKLIST", nullptr, kInSession, AfterResult::kReturn},  // do_get_ipfbaklist
    {189, "GET_INTLIST_IPF", nullptr, kInSession, AfterResult::kReturn},  // do_get_intlist_ipf
    {201, "LOGD_START", nullptr, kInSession | kChangesState, AfterResult::kReturn},  // do_logd_start
    {202, "LOGD_STOP", nullptr, kInSession | kChangesState, AfterResult::kReturn},  // do_logd_stop
    {203, "LOGD_STATUS", nullptr, kInSession, AfterResult::kReturn},  // do_logd_status
    {205, "LOG_CMD_LIST", nullptr, kInSession, AfterResult::kReturn},  // do_get_logcmd
    {206, "GET_LOGINNOW", nullptr, kInSession, AfterResult::kReturn},  // do_get_logs
    {207, "GET_FAILEDLOGINS", nullptr, kInSession, AfterResult::kReturn},  // do_get_logs
    {208, "GET_LOGINTRAIL", nullptr, kInSession, AfterResult::kReturn},  // do_get_logs
    {209, "GET_LASTLOG", nullptr, kInSession, AfterResult::kReturn},  // do_get_logs
    {210, "GET_SULOG", nullptr, kInSession, AfterResult::kReturn},  // do_get_logs
    {211, "GET_SYSLOG", nullptr, kInSession, AfterResult::kReturn},  // do_get_logs
    {212, "GET_LASTCMD", nullptr, kInSession, AfterResult::kReturn},  // do_get_logs
    {213, "GET_SECURELOG", nullptr, kInSession, AfterResult::kReturn},  // do_get_logs
    {241, "CONN_RTSVR", do_conn_rtsvr, kBeforeLogin, AfterResult::kRealTime},
    {250, "KV_PROBE", probe_row, kBeforeLogin, AfterResult::kReturn},
    {251, "KV_SVRINFO", probe_row, kInSession, AfterResult::kReturn},
    {301, "GET_SYSINFO", nullptr, kInSession, AfterResult::kReturn},  // do_get_sysinfo
    {321, "REP_LOGIN_LSU", nullptr, kInSession, AfterResult::kReturn},  // do_get_report
    {322, "REP_LOGIN_LSH", nullptr, kInSession, AfterResult::kReturn},  // do_get_report
    {323, "REP_LOGIN_LF", nullptr, kInSession, AfterResult::kReturn},  // do_get_report
    {324, "REP_LOGIN_SU", nullptr, kInSession, AfterResult::kReturn},  // do_get_report
    {326, "REP_SECVIOL", nullptr, kInSession, AfterResult::kReturn},  // do_get_report
    {340, "Get FW Service List", nullptr, kInSession, AfterResult::kReturn},  // do_get_fw_service_list
    {341, "Get FW Network List", nullptr, kInSession, AfterResult::kReturn},  // do_get_fw_network_list
    {342, "Set FW Service List", nullptr, kInSession | kChangesState, AfterResult::kReturn},  // do_set_fw_service_list
    {343, "Set FW Network List", nullptr, kInSession | kChangesState, AfterResult::kReturn},  // do_set_fw_network_list
    {361, "GET_RSTCMD", nullptr, kInSession, AfterResult::kReturn},  // do_get_rstcmd
    {362, "ADD_RSTCMD", nullptr, kInSession | kChangesState, AfterResult::kReturn},  // do_add_rstcmd
    {363, "DEL_RSTCMD", nullptr, kInSession | kChangesState, AfterResult::kReturn},  // do_del_rstcmd
    {364, "DEL_RSTCMD_ALL", nullptr, kInSession | kChangesState, AfterResult::kReturn},  // do_del_rstcmd_all
    {365, "MOD_RSTCMD_EN", nullptr, kInSession | kChangesState, AfterResult::kReturn},  // do_mod_rstcmd_en
    {371, "GET_RTULIST", nullptr, kInSession, AfterResult::kReturn},  // do_get_rtulist
    {372, "ADD_RTULIST", nullptr, kInSession | kChangesState, AfterResult::kReturn},  // do_add_rtulist
    {373, "DEL_RTULIST", nullptr, kInSession | kChangesState, AfterResult::kReturn},  // do_del_rtulist
    {374, "DEL_RTULIST_ALL", nullptr, kInSession | kChangesState, AfterResult::kReturn},  // do_del_rtulist_all
    {375, "MOD_RTULIST_EN", nullptr, kInSession | kChangesState, AfterResult::kReturn},  // do_mod_rtulist
    {380, "GET_RBAC", nullptr, kInSession, AfterResult::kReturn},  // do_get_rbac
    {381, "ADD_RBAC", nullptr, kInSession | kChangesState, AfterResult::kReturn},  // do_add_rbac
    {382, "MOD_RBAC", nullptr, kInSession | kChangesState, AfterResult::kReturn},  // do_mod_rbac
    {383, "DEL_RBAC", nullptr, kInSession | kChangesState, AfterResult::kReturn},  // do_del_rbac
    {901, "GET_SYSMON_RTINFO", nullptr, kInRealTime, AfterResult::kReturn},  // do_get_sysmon_rtinfo
    {911, "GET_SYSMON_PERFSYS", nullptr, kInSession, AfterResult::kReturn},  // do_get_sysmon_perfsys
    {912, "SET_SYSMON_PERFSYS", nullptr, kInSession | kChangesState, AfterResult::kReturn},  // do_set_sysmon_perfsys
    {913, "GET_SYSMON_PROC", nullptr, kInSession, AfterResult::kReturn},  // do_get_sysmon_proc
    {914, "SET_SYSMON_PROC", nullptr, kInSession | kChangesState, AfterResult::kReturn},  // do_set_sysmon_proc
    {915, "SET_SYSMON_LIMITPS", nullptr, kInSession, AfterResult::kReturn},  // do_get_sysmon_limitps
    {916, "SET_SYSMON_LIMITPS", nullptr, kInSession | kChangesState, AfterResult::kReturn},  // do_set_sysmon_limitps
    {917, "SET_SYSMON_FSMON", nullptr, kInSession, AfterResult::kReturn},  // do_get_sysmon_fsmon
    {918, "SET_SYSMON_FSMON", nullptr, kInSession | kChangesState, AfterResult::kReturn},  // do_set_sysmon_fsmon
    {919, "-", nullptr, kInSession, AfterResult::kReturn},  // do_sysmon_unsupported
    {1001, "GET_POLGRP_ENTRY", nullptr, kInSession, AfterResult::kReturn},  // do_get_polgrp_entry
    {1002, "GET_POLGRP_INFO", nullptr, kInSession, AfterResult::kReturn},  // do_get_polgrp_info
    {1003, "ADD_POLGRP", nullptr, kInSession | kChangesState, AfterResult::kReturn},  // do_add_polgrp
    {1004, "MOD_POLGRP", nullptr, kInSession | kChangesState, AfterResult::kReturn},  // do_mod_polgrp
    {1005, "DEL_POLGRP", nullptr, kInSession | kChangesState, AfterResult::kReturn},  // do_del_polgrp
    {1006, "DEL_ALL_POLGRP", nullptr, kInSession | kChangesState, AfterResult::kReturn},  // do_del_all_polgrp
    {1011, "GET_FGRP_ENTRY", nullptr, kInSession, AfterResult::kReturn},  // do_get_fgrp_entry
    {1012, "GET_FGRP_INFO", nullptr, kInSession, AfterResult::kReturn},  // do_get_fgrp_info
    {1013, "ADD_FGROUP", nullptr, kInSession | kChangesState, AfterResult::kReturn},  // do_add_fgroup
    {1014, "MOD_FGROUP", nullptr, kInSession | kChangesState, AfterResult::kReturn},  // do_mod_fgroup
    {1015, "DEL_FGROUP", nullptr, kInSession | kChangesState, AfterResult::kReturn},  // do_del_fgroup
    {1016, "DEL_ALL_FGROUP", nullptr, kInSession | kChangesState, AfterResult::kReturn},  // do_del_all_fgroup
    {1017, "TURN_ACL", nullptr, kInSession | kChangesState, AfterResult::kReturn},  // do_turn_acl
    {1018, "UPDATE_INODE", nullptr, kInSession | kChangesState, AfterResult::kReturn},  // do_update_inode
    {1021, "GET_FACL_ENTRY", nullptr, kInSession, AfterResult::kReturn},  // do_get_facl_entry
    {1022, "GET_FACL_INFO", nullptr, kInSession, AfterResult::kReturn},  // do_get_facl_info
    {1023, "ADD_FACL", nullptr, kInSession | kChangesState, AfterResult::kReturn},  // do_add_facl
    {1024, "MOD_FACL", nullptr, kInSession | kChangesState, AfterResult::kReturn},  // do_mod_facl
    {1025, "DEL_FACL", nullptr, kInSession | kChangesState, AfterResult::kReturn},  // do_del_facl
    {1026, "DEL_ALL_FACL", nullptr, kInSession | kChangesState, AfterResult::kReturn},  // do_del_all_facl
    {1031, "GET_POLGRP_INFO", nullptr, kInSession, AfterResult::kReturn},  // do_get_kacl_entry
    {1032, "ADD_KACL", nullptr, kInSession | kChangesState, AfterResult::kReturn},  // do_add_kacl
    {1033, "MOD_KACL", nullptr, kInSession | kChangesState, AfterResult::kReturn},  // do_mod_kacl
    {1034, "DEL_KACL", nullptr, kInSession | kChangesState, AfterResult::kReturn},  // do_del_kacl
    {1035, "DEL_ALL_KACL", nullptr, kInSession | kChangesState, AfterResult::kReturn},  // do_del_all_kacl
    {1041, "GET_SPACL_ENTRY", nullptr, kInSession, AfterResult::kReturn},  // do_get_spacl_entry
    {1042, "ADD_SPACL", nullptr, kInSession | kChangesState, AfterResult::kReturn},  // do_add_spacl
    {1043, "MOD_SPACL", nullptr, kInSession | kChangesState, AfterResult::kReturn},  // do_mod_spacl
    {1044, "DEL_SPACL", nullptr, kInSession | kChangesState, AfterResult::kReturn},  // do_del_spacl
    {1045, "DEL_SPACL", nullptr, kInSession | kChangesState, AfterResult::kReturn},  // do_del_all_spacl
    {1046, "FIND_SUID_PROG", nullptr, kInSession, AfterResult::kReturn},  // do_find_suid_prog
    {1101, "GET_ACCT_ENTRY", nullptr, kInSession, AfterResult::kReturn},  // do_get_acct_entry
    {1102, "GET_ACCT_INFO", nullptr, kInSession, AfterResult::kReturn},  // do_get_acct_info
    {1103, "ADD_SYS_ACCT", nullptr, kInSession | kChangesState, AfterResult::kReturn},  // do_add_account
    {1104, "MOD_SYS_ACCT", nullptr, kInSession | kChangesState, AfterResult::kReturn},  // do_mod_account
    {1105, "DEL_SYS_ACCT", nullptr, kInSession | kChangesState, AfterResult::kReturn},  // do_del_account
    {1106, "LOCK_ACCOUNT", nullptr, kInSession | kChangesState, AfterResult::kReturn},  // do_lock_account
    {1107, "UNLOCK_ACCOUNT", nullptr, kInSession | kChangesState, AfterResult::kReturn},  // do_unlock_account
    {1111, "GET_GRP_ENTRY", nullptr, kInSession, AfterResult::kReturn},  // do_get_grp_entry
    {1112, "GET_GRP_INFO", nullptr, kInSession, AfterResult::kReturn},  // do_get_grp_info
    {1113, "ADD_SYS_GRP", nullptr, kInSession | kChangesState, AfterResult::kReturn},  // do_add_group
    {1114, "MOD_SYS_GRP", nullptr, kInSession | kChangesState, AfterResult::kReturn},  // do_mod_group
    {1115, "DEL_SYS_GRP", nullptr, kInSession | kChangesState, AfterResult::kReturn},  // do_del_group
    {1121, "CH_UX_PASSWD", nullptr, kInSession | kChangesState, AfterResult::kReturn},  // do_ch_ux_passwd
    {1127, "GET_ACCT_FEAT", nullptr, kInSession, AfterResult::kReturn},  // do_get_acct_feat
    {1131, "GET_KVOPT_CONF", nullptr, kInSession, AfterResult::kReturn},  // do_get_kvopt_conf
    {1132, "SET_KVOPT_CONF", nullptr, kInSession | kChangesState, AfterResult::kReturn},  // do_set_kvopt_conf
    {1133, "BACKUP_AUDITLOG", nullptr, kInSession | kChangesState, AfterResult::kReturn},  // do_backup_securelog
    {1134, "INIT_AUDITLOG", nullptr, kInSession | kChangesState, AfterResult::kReturn},  // do_init_securelog
    {1135, "GET_AUDITLOG_SIZE", nullptr, kInSession, AfterResult::kReturn},  // do_get_securelog_size
    {1141, "GET_INTEGRITY", nullptr, kInSession, AfterResult::kReturn},  // do_get_integrity
    {1142, "CHECK_INTEGRITY", nullptr, kInSession | kChangesState, AfterResult::kReturn},  // do_check_integrity
    {1143, "UPDATE_INTEGRITY", nullptr, kInSession | kChangesState, AfterResult::kReturn},  // do_update_integrity
    {1144, "ADD_INTEGRITY", nullptr, kInSession | kChangesState, AfterResult::kReturn},  // do_add_integrity
    {1145, "DEL_INTEGRITY", nullptr, kInSession | kChangesState, AfterResult::kReturn},  // do_del_integrity
    {1146, "GET_INTEGRITY_SCHED", nullptr, kInSession, AfterResult::kReturn},  // do_get_integrity_sched
    {1147, "SET_INTEGRITY_SCHED", nullptr, kInSession | kChangesState, AfterResult::kReturn},  // do_set_integrity_sched
    {1148, "GET_INTLIST_CFLAG", nullptr, kInSession, AfterResult::kReturn},  // do_get_intlist_cflag
    {1149, "SET_INTLIST_CFLAG", nullptr, kInSession | kChangesState, AfterResult::kReturn},  // do_set_intlist_cflag
    {1151, "GET_PERMITCMD_LIST", nullptr, kInSession, AfterResult::kReturn},  // do_get_permitcmd_list
    {1152, "ADD_PERMITCMD", nullptr, kInSession | kChangesState, AfterResult::kReturn},  // do_add_permitcmd
    {1153, "MOD_PERMITCMD", nullptr, kInSession | kChangesState, AfterResult::kReturn},  // do_mod_permitcmd
    {1154, "DEL_PERMITCMD", nullptr, kInSession | kChangesState, AfterResult::kReturn},  // do_del_permitcmd
    {1155, "DEL_PERMITCMD_ALL", nullptr, kInSession | kChangesState, AfterResult::kReturn},  // do_del_permitcmd_all
    {1161, "GET_PACL_SVCLIST", nullptr, kInSession, AfterResult::kReturn},  // do_get_pacl_svclist
    {1162, "SET_PACL_SVCLIST", nullptr, kInSession | kChangesState, AfterResult::kReturn},  // do_set_pacl_svclist
    {1163, "GET_PACL_USER", nullptr, kInSession, AfterResult::kReturn},  // do_get_pacl_user
    {1164, "SET_PACL_USER", nullptr, kInSession | kChangesState, AfterResult::kReturn},  // do_set_pacl_user
    {1165, "GET_PACL_GROUP", nullptr, kInSession, AfterResult::kReturn},  // do_get_pacl_group
    {1166, "SET_PACL_GROUP", nullptr, kInSession | kChangesState, AfterResult::kReturn},  // do_set_pacl_group
    {1167, "GET_PACL_GROUP", nullptr, kInSession, AfterResult::kReturn},  // do_get_pacl_default
    {1168, "SET_PACL_DEFAULT", nullptr, kInSession | kChangesState, AfterResult::kReturn},  // do_set_pacl_default
    {1171, "GET_IPRAC_USER", nullptr, kInSession, AfterResult::kReturn},  // do_get_iprac_user
    {1172, "SET_IPRAC_USER", nullptr, kInSession | kChangesState, AfterResult::kReturn},  // do_set_iprac_user
    {1173, "GET_IPRAC_GROUP", nullptr, kInSession, AfterResult::kReturn},  // do_get_iprac_group
    {1174, "SET_IPRAC_GROUP", nullptr, kInSession | kChangesState, AfterResult::kReturn},  // do_set_iprac_group
    {1175, "GET_IPRAC_DFLT", nullptr, kInSession, AfterResult::kReturn},  // do_get_iprac_dflt
    {1176, "SET_IPRAC_DFLT", nullptr, kInSession | kChangesState, AfterResult::kReturn},  // do_set_iprac_dflt
    {1181, "CMD_GET_LSOF_PROC", nullptr, kInSession, AfterResult::kReturn},  // do_lsof_proc
    {1182, "CMD_GET_LSOF_PORT", nullptr, kInSession, AfterResult::kReturn},  // do_lsof_port
    {1183, "CMD_GET_LSOF_ADDR", nullptr, kInSession, AfterResult::kReturn},  // do_lsof_addr
    {1211, "GET_DISTPOL_CMD", nullptr, kInSession, AfterResult::kReturn},  // do_get_extac_list
    {1221, "GET_PAMSM_SVCLIST", nullptr, kInSession, AfterResult::kReturn},  // do_get_pamsm_svclist
    {1222, "SET_PAMSM_SVCLIST", nullptr, kInSession | kChangesState, AfterResult::kReturn},  // do_set_pamsm_svclist
    {1223, "GET_PAMSM_RULE", nullptr, kInSession, AfterResult::kReturn},  // do_get_pamsm_rule
    {1224, "GET_PAMSM_RULE", nullptr, kInSession | kChangesState, AfterResult::kReturn},  // do_set_pamsm_rule
    {1225, "GET_PAMSM_RULE", nullptr, kInSession, AfterResult::kReturn},  // do_get_pamsm_ip
    {1226, "SET_PAMSM_IP", nullptr, kInSession | kChangesState, AfterResult::kReturn},  // do_set_pamsm_ip
    {1230, "-", nullptr, kInSession, AfterResult::kReturn},  // do_get_ipf
    {1231, "-", nullptr, kInSession | kChangesState, AfterResult::kReturn},  // do_set_ipf
    {1232, "-", nullptr, kInSession, AfterResult::kReturn},  // do_get_fwsrv
    {1233, "-", nullptr, kInSession | kChangesState, AfterResult::kReturn},  // do_add_fwsrv
    {1234, "-", nullptr, kInSession | kChangesState, AfterResult::kReturn},  // do_mod_fwsrv
    {1235, "-", nullptr, kInSession | kChangesState, AfterResult::kReturn},  // do_del_fwsrv
    {1236, "-", nullptr, kInSession, AfterResult::kReturn},  // do_get_ipfnwk
    {1237, "-", nullptr, kInSession | kChangesState, AfterResult::kReturn},  // do_add_ipfnwk
    {1238, "-", nullptr, kInSession | kChangesState, AfterResult::kReturn},  // do_mod_ipfnwk
    {1239, "-", nullptr, kInSession | kChangesState, AfterResult::kReturn},  // do_del_ipfnwk
    {1240, "-", nullptr, kInSession, AfterResult::kReturn},  // do_get_ipf_query
    {1241, "GET_INTLIST_IPF", nullptr, kInSession, AfterResult::kReturn},  // do_get_intlist_ipf
    {1250, "GET_KV_ROOT", nullptr, kInSession, AfterResult::kReturn},  // do_get_kv_root
    {1320, "CMD_GET_OPRMODE", nullptr, kInSession, AfterResult::kReturn},  // do_get_oprmode
    {1321, "SET_OPRMODE", nullptr, kInSession | kChangesState, AfterResult::kReturn},  // do_set_oprmode
    {5001, "OPEN_TLOGIN_SESSION", do_open_tlogin_session, kBeforeLogin, AfterResult::kDistribution},  // do_open_tlogin_session
    {5005, "GET_DISTPOL_CMD", do_get_distpol_cmd, kInSession, AfterResult::kReturn},  // do_get_distpol_cmd
    {5031, "TGET_MCDB", do_tget_mcdb, kInSession, AfterResult::kReturn},  // do_tget_mcdb
    {5036, "TSET_CAT_LIST", do_tset_cat_list, kInSession | kChangesState, AfterResult::kReturn},  // do_tset_cat_list
    {5041, "TGET_MUDB", do_tget_mudb, kInSession, AfterResult::kReturn},  // do_tget_mudb
    {5046, "TSET_USER_LIST", do_tset_user_list, kInSession | kChangesState, AfterResult::kReturn},  // do_tset_user_list
    {5051, "DP_TGET_FACL", nullptr, kInSession, AfterResult::kReturn},  // do_dp_tget_facl
    {5052, "DP_TSET_FACL", nullptr, kInSession | kChangesState, AfterResult::kReturn},  // do_dp_tset_facl
    {5056, "DP_TGET_KACL", nullptr, kInSession, AfterResult::kReturn},  // do_dp_tget_kacl
    {5057, "DP_TSET_KACL", nullptr, kInSession | kChangesState, AfterResult::kReturn},  // do_dp_tset_kacl
    {5061, "DP_TGET_SPACL", nullptr, kInSession, AfterResult::kReturn},  // do_dp_tget_spacl
    {5062, "DP_TSET_SPACL", nullptr, kInSession | kChangesState, AfterResult::kReturn},  // do_dp_tset_spacl
    {5071, "DP_TGET_PERMITCMD", nullptr, kInSession, AfterResult::kReturn},  // do_dp_tget_permitcmd
    {5072, "DP_TSET_PERMITCMD", nullptr, kInSession | kChangesState, AfterResult::kReturn},  // do_dp_tset_permitcmd
    {5076, "DP_TGET_RSTCMD", nullptr, kInSession, AfterResult::kReturn},  // do_dp_tget_rstcmd
    {5077, "DP_TSET_RSTCMD", nullptr, kInSession | kChangesState, AfterResult::kReturn},  // do_dp_tset_rstcmd
    {8001, "CTRL_UPDT_SESSION", do_ctrl_updt_session, kBeforeLogin, AfterResult::kUpdate},
    {8003, "CTRL_FILE_TRANSFER", do_ctrl_file_transfer, kInSession | kChangesState, AfterResult::kReturn},
};

// Requires strictly increasing ids, so both an out-of-order row and a repeated id fail.
constexpr bool rows_in_order() {
  for (std::size_t i = 1; i < std::size(kRows); ++i) {
    if (kRows[i - 1].id >= kRows[i].id) return false;
  }
  return true;
}
// Evaluated at compile time: a misplaced or duplicated row in kRows stops the build instead of
// making lookups miss.
static_assert(rows_in_order(), "find_command searches the rows by id");

// The rows with the handlers bound so far.
std::array<CommandRow, std::size(kRows)>& rows() {
  // std::to_array copies kRows into writable storage the first time rows() is called; a
  // function-local static is set up only once, even across threads. Binding writes only the
  // handler field, so the id order proven for kRows still holds here.
  static std::array<CommandRow, std::size(kRows)> bound = std::to_array(kRows);
  return bound;
}

// Binary search by id. For id 130 it finds CH_SOPW. For 132, lower_bound stops at the row for 135,
// the ids differ, and the result is nullptr.
CommandRow* row_of(int id) {
  auto& table = rows();
  const auto it = std::lower_bound(table.begin(), table.end(), id,
                                   [](const CommandRow& row, int key) { return row.id < key; });
  return (it != table.end() && it->id == id) ? &*it : nullptr;
}

// A session is open: from now on the console may take its time to send,
// but not to take what the agent writes.
void session_opened(Connection& c) {
  // Every successful session start in run_prelogin_loop calls this before entering the session
  // loop, so the first in-session read already runs under these limits.
  c.idle_limit = 0;
  c.write_stall_ms = session_write_stall_ms();
}

// The payload of an upload command is still on the connection when nobody
// serves it: take it off, so the next command is read where it begins.
int drain_upload(Connection& c, CommandPacket& packet) {
  // The data and the unit count are thrown away; only read_data_all's result is returned, and
  // callers end the session with -2 unless it is 1.
  std::string data;
  int units = 0;
  return read_data_all(c, packet, data, units);
}

}  // namespace

// Used both for ids with no row and for rows refused in the current phase or still unbound. The
// log gets the English text with the id; the console gets message_text_session's text.
void answer_unknown_command(Connection& c, int id) {
  agent_log("Kvad", LogLevel::Debug, "%s [CmdID=%d].", message_text_en(msg::kUnknownCommand), id);
  send_message(c, "%s.", message_text_session(msg::kUnknownCommand));
}

// A view of the bound rows, so it shows every handler bound so far.
std::span<const CommandRow> command_table() { return rows(); }

const CommandRow* find_command(int id) { return row_of(id); }

// Every id is checked before any row is changed, so a list with one unknown id binds nothing and
// returns -1. For a repeated id the last binding wins, and a binding can also replace a handler
// already set in kRows.
int bind_command_handlers(std::span<const HandlerBinding> bindings) {
  for (const HandlerBinding& b : bindings)
    if (row_of(b.id) == nullptr) return -1;
  // row_of cannot fail here, because every id passed the first loop.
  for (const HandlerBinding& b : bindings) row_of(b.id)->handler = b.handler;
  return 0;
}

// Serves commands until one opens a session, fails, or is refused. Only rows marked kBeforeLogin
// can run here.
int run_prelogin_loop(Connection& c, SessionContext& ctx) {
  AgentState& st = agent_state();
  // The session state is reset before the first command, so each connection starts its pre-login
  // phase from 0.
  st.session_state = 0;
  reset_login_failures();
  ctx.login_record = AgentInfo{};
  // One packet is reused for every command read on this connection.
  auto packet = std::make_unique<CommandPacket>();
  for (;;) {
    int r = read_cmd(c, *packet);
    // Any read result other than 1 ends the pre-login phase with that code.
    if (r != 1) return r;
    settle_security_passwords();  // a login reads the records it rebuilds
    const CommandRow* row = find_command(packet->cmd_id);
    // Unknown, not allowed before login, or unbound: the command is answered and the loop ends
    // with 0. Here a stray command closes the pre-login phase, while the session loop only answers
    // it and goes on.
    if (row == nullptr || (row->allowed & kBeforeLogin) == 0 || row->handler == nullptr) {
      answer_unknown_command(c, packet->cmd_id);
      return 0;
    }
    // How r is read depends on the row's after value: for logins only 1 opens the session, for the
    // other session kinds any other value ends the loop.
    r = row->handler(c, *packet, ctx);
    switch (row->after) {
      case AfterResult::kMainLogin:
      case AfterResult::kLogin:
        // A successful login makes the session limits apply, sets session_state and enters the
        // remote-management loop, whose result becomes this function's result.
        if (r == 1) {
          session_opened(c);
          if (row->after == AfterResult::kMainLogin) {
            st.session_state = 3;
          } else {
            // Starts from whatever state the login handler left: 5 becomes 3, 7 becomes 6, and any
            // other value becomes 1. A main login always gives 3.
            st.session_state = st.session_state == 5 ? 3 : (st.session_state == 7 ? 6 : 1);
          }
          return run_rm_session_loop(c, ctx);
        }
        // -2 ends the loop. Other failures, including 0, -1 and -3, keep the connection in the
        // pre-login phase.
        if (r == -2) return -2;
        continue;  // the console may try again
      // CONN_RTSVR: a success opens the session, sets session_state to 2 and enters the real-time
      // loop; any other result ends here.
      case AfterResult::kRealTime:
        if (r != 1) return r;
        session_opened(c);
        st.session_state = 2;
        return run_rt_session_loop(c, ctx);
      // CTRL_UPDT_SESSION: a success enters the update loop without changing session_state.
      case AfterResult::kUpdate:
        if (r != 1) return r;
        session_opened(c);
        return run_updt_session_loop(c, ctx);
      // OPEN_TLOGIN_SESSION: a success enters the distribution loop, also leaving session_state as
      // it is.
      case AfterResult::kDistribution:
        if (r != 1) return r;
        session_opened(c);
        return run_dist_session_loop(c, ctx);
      // Rows marked kReturn, such as KV_PROBE or GET_SESSION_LIST, end the pre-login phase with
      // the handler's result after that one command.
      default:
        return r;
    }
  }
}

// Runs one command under the pre-login rules. The row's after value is ignored, so no session is
// opened and no loop is entered, whatever the handler returns.
int serve_single_command(Connection& c, CommandPacket& packet, SessionContext& ctx) {
  const CommandRow* row = find_command(packet.cmd_id);
  // Same check as the pre-login loop: only rows marked kBeforeLogin with a bound handler run.
  if (row == nullptr || (row->allowed & kBeforeLogin) == 0 || row->handler == nullptr) {
    answer_unknown_command(c, packet.cmd_id);
    return 0;
  }
  return row->handler(c, packet, ctx);
}

// Serves the remote-management session opened by a login. An unknown or refused command is
// answered and the loop goes on; only a read failure, a -2 or -3 handler result, a session-ending
// row or a terminate request leaves it.
int run_rm_session_loop(Connection& c, SessionContext& ctx) {
  // One packet is reused for every command of the session.
  auto packet = std::make_unique<CommandPacket>();
  for (;;) {
    // Checked before each read, so a terminate request takes effect between commands, never while
    // a handler runs.
    if (terminate_requested()) return -3;
    int r = read_cmd(c, *packet);
    // Any read result other than 1, such as a closed connection, ends the session with that code.
    if (r != 1) return r;
    // Runs after a command has arrived and before it is dispatched, so the command is served under
    // the reloaded settings.
    apply_reload_request("PROCESS_RMSVR");
    settle_security_passwords();  // a user list change killed in any session
    const CommandRow* row = find_command(packet->cmd_id);
    // Only kInSession rows run here. The logins, CONN_RTSVR, KV_PROBE and the kInRealTime row
    // GET_SYSMON_RTINFO are all answered as unknown.
    if (row == nullptr || (row->allowed & kInSession) == 0 || row->handler == nullptr) {
      // An upload payload is drained before the answer, so the next read_cmd starts at the next
      // command. If draining fails, the session ends with -2.
      if (is_upload_command(packet->cmd_id) == 1 && drain_upload(c, *packet) != 1) return -2;
      answer_unknown_command(c, packet->cmd_id);
      continue;
    }
    // A log-view session may not run rows marked kChangesState. GET_IPF is marked that way, so it
    // is refused there too.
    if ((row->allowed & kChangesState) != 0 && is_log_view_session() == 1) {
      if (is_upload_command(packet->cmd_id) == 1 && drain_upload(c, *packet) != 1) return -2;
      // The payload is drained before the refusal for the same reason as above, and the loop goes
      // on.
      refuse_in_log_view(c, *row, ctx);
      continue;
    }
    // What the command's programs are follows from its row: a change runs
    // to its end whatever becomes of the session.
    set_programs_change_state((row->allowed & kChangesState) != 0);
    r = row->handler(c, *packet, ctx);
    // The flag is cleared whatever the handler returned, before its result is looked at.
    set_programs_change_state(false);
    // KV_LOGOUT, the one kEndsSession row, ends the session with the handler's result whether or
    // not it succeeded.
    if (row->after == AfterResult::kEndsSession) return r;
    // -2 and -3 end the session; any other result goes on to the next command.
    if (r == -2 || r == -3) return r;
  }
}

}  // namespace kv
