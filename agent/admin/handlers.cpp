/*
 * Gathers the admin console's command handlers from the command modules' headers into one fixed
 * table that pairs each command number with the function serving it, and hands that table out as a
 * read-only span. The table is built at compile time and is private to this file, so adding a
 * command means declaring its number and handler in a module header and adding one entry here.
 * Several command numbers share one handler, so such a handler has to tell its commands apart by
 * the packet it receives rather than by being called.
 */
#include "admin/handlers.h"

#include "admin/acct_cmds.h"
#include "admin/group_cmds.h"
#include "admin/integrity_cmds.h"
#include "admin/lock_cmds.h"
#include "admin/label_cmds.h"
#include "admin/logquery_cmds.h"
#include "admin/logopt_cmds.h"
#include "admin/module_cmds.h"
#include "admin/secdb_cmds.h"
#include "admin/session_cmds.h"
#include "admin/sysmon_cmds.h"

namespace kv {
namespace {

// Each entry is a {command number, handler} pair; the group commands 1111 to 1115 map in order to
// the get-entry, get-info, add, modify and delete group handlers. do_get_logs serves eight
// numbers, from current logins through the secure log, and do_get_report serves five login and
// security-violation reports. Both therefore read which command they were sent from the packet.
// Entry order carries no meaning that the shown code relies on.
constexpr HandlerBinding kHandlers[] = {
    {kCmdLogout, do_cmd_logout},
    {kCmdChLang, do_ch_lang},
    {kCmdGetSessionList, do_get_session_list},
    {kCmdCloseSession, do_close_session},
    {kCmdLogdStart, do_logd_start},
    {kCmdLogdStop, do_logd_stop},
    {kCmdLogdStatus, do_logd_status},
    {kCmdChSopw, do_ch_sopw},
    {kCmdGetMu, do_get_mudb},
    {kCmdAddMu, do_add_mudb},
    {kCmdModMu, do_mod_mudb},
    {kCmdDelMu, do_del_mudb},
    {kCmdDelMuAll, do_del_all_mudb},
    {kCmdInitSecpass, do_init_secpass},
    {kCmdGetCat, do_get_mcdb},
    {kCmdAddCat, do_add_mcdb},
    {kCmdModCat, do_mod_mcdb},
    {kCmdDelCat, do_del_mcdb},
    {kCmdDelCatAll, do_del_all_mcdb},
    {kCmdIpsStart, do_ips_start},
    {kCmdIpsStop, do_ips_stop},
    {kCmdIpsStatus, do_ips_status},
    {kCmdGetIps, do_get_ips},
    {kCmdSetIps, do_set_ips},
    {kCmdInitPs, do_init_ps},
    {kCmdGetKvRoot, do_get_kv_root},
    {kCmdGetOprMode, do_get_oprmode},
    {kCmdSetOprMode, do_set_oprmode},
    {kCmdGetAcctEntry, do_get_acct_entry},
    {kCmdGetAcctInfo, do_get_acct_info},
    {kCmdAddSysAcct, do_add_account},
    {kCmdModSysAcct, do_mod_account},
    {kCmdDelSysAcct, do_del_account},
    {kCmdGetAcctFeat, do_get_acct_feat},
    {kCmdGetGrpEntry, do_get_grp_entry},
    {kCmdGetGrpInfo, do_get_grp_info},
    {kCmdAddSysGrp, do_add_group},
    {kCmdModSysGrp, do_mod_group},
    {kCmdDelSysGrp, do_del_group},
    {kCmdLockAccount, do_lock_account},
    {kCmdUnlockAccount, do_unlock_account},
    {kCmdChUxPasswd, do_ch_ux_passwd},
    {kCmdGetFiles, do_get_files},
    {kCmdSetFiles, do_set_files},
    {kCmdClrFiles, do_clr_files},
    {kCmdGetPs, do_get_ps},
    {kCmdKillPs, do_kill_ps},
    {kCmdSetPs, do_set_ps},
    {kCmdClearPs, do_clear_ps},
    {kCmdLogCmdList, do_get_logcmd},
    {kCmdGetLoginNow, do_get_logs},
    {kCmdGetFailedLogins, do_get_logs},
    {kCmdGetLoginTrail, do_get_logs},
    {kCmdGetLastlog, do_get_logs},
    {kCmdGetSulog, do_get_logs},
    {kCmdGetSyslog, do_get_logs},
    {kCmdGetLastcmd, do_get_logs},
    {kCmdGetSecurelog, do_get_logs},
    {kCmdGetSysinfo, do_get_sysinfo},
    {kCmdRepLoginLsu, do_get_report},
    {kCmdRepLoginLsh, do_get_report},
    {kCmdRepLoginLf, do_get_report},
    {kCmdRepLoginSu, do_get_report},
    {kCmdRepSecviol, do_get_report},
    {kCmdGetRtulist, do_get_rtulist},
    {kCmdAddRtulist, do_add_rtulist},
    {kCmdDelRtulist, do_del_rtulist},
    {kCmdDelRtulistAll, do_del_rtulist_all},
    {kCmdModRtulistEn, do_mod_rtulist},
    {kCmdLsofProc, do_lsof_proc},
    {kCmdLsofPort, do_lsof_port},
    {kCmdLsofAddr, do_lsof_addr},
    {kCmdGetSysmonRtInfo, do_get_sysmon_rtinfo},
    {kCmdGetSysmonPerfsys, do_get_sysmon_perfsys},
    {kCmdSetSysmonPerfsys, do_set_sysmon_perfsys},
    {kCmdGetSysmonProc, do_get_sysmon_proc},
    {kCmdSetSysmonProc, do_set_sysmon_proc},
    {kCmdGetSysmonLimitps, do_get_sysmon_limitps},
    {kCmdSetSysmonLimitps, do_set_sysmon_limitps},
    {kCmdGetSysmonFsmon, do_get_sysmon_fsmon},
    {kCmdSetSysmonFsmon, do_set_sysmon_fsmon},
    {kCmdSysmonUnsupported, do_sysmon_unsupported},
    {kCmdGetKvoptConf, do_get_kvopt_conf},
    {kCmdSetKvoptConf, do_set_kvopt_conf},
    {kCmdBackupAuditlog, do_backup_securelog},
    {kCmdInitAuditlog, do_init_securelog},
    {kCmdGetAuditlogSize, do_get_securelog_size},
    {kCmdGetIntegrity, do_get_integrity},
    {kCmdCheckIntegrity, do_check_integrity},
    {kCmdUpdateIntegrity, do_update_integrity},
    {kCmdAddIntegrity, do_add_integrity},
    {kCmdDelIntegrity, do_del_integrity},
    {kCmdGetIntegritySched, do_get_integrity_sched},
    {kCmdSetIntegritySched, do_set_integrity_sched},
    {kCmdGetIntlistCflag, do_get_intlist_cflag},
    {kCmdSetIntlistCflag, do_set_intlist_cflag},
};

}  // namespace

// The span covers the whole array, with its length taken from the array's declared size. Because
// kHandlers has static storage and is never modified, the returned span stays valid for the whole
// life of the program, and callers can keep it without copying the table.
std::span<const HandlerBinding> admin_command_handlers() { return kHandlers; }

}  // namespace kv
