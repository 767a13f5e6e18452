// The agent's two bilingual tables (error codes 10000-10101 and message ids
// 10000-10386) and their lookups. The library has its own error table with
// the same numbers and other texts; agent codes therefore have their own
// type, so a code is always looked up in the table that set it.
//
// Korean texts are readable UTF-8 in the source and leave through euckr_text
// as EUC-KR. Log lines use the English texts.
#pragma once

#include <span>

namespace kv {

// One row: English and Korean (UTF-8 here) side by side.
struct BilingualText {
  const char* en;
  const char* ko;
};

// Codes the agent's own functions set in errno beside the system's values.
enum class AgentError : int {
  kUnknown = 10000,  // Unknown error occured
  kStringEmpty = 10001,  // String is empty
  kSoPasswdMismatch = 10002,  // Do not match SO passwd
  kUserPasswdMismatch = 10003,  // User passwd is not matched
  kPasswdFileInvalid = 10004,  // Invalid passwd file (passwd file may corrupted)
  kUserNotInPasswd = 10005,  // User not found in passwd file
  kAccountBlocked = 10006,  // Unavailable account (blocked account)
  kEnvSetup = 10007,  // Cannot set Korvandel environment variables
  kModuleNotLoaded = 10008,  // Korvandel module is not loaded
  kNoSecUserDb = 10009,  // No Security User DB has been loaded
  kNoSecCategoryDb = 10010,  // No Security Category DB has been loaded
  kUnknownArch = 10011,  // Unknown architecture instruction set
  kMlsUserDbLoaded = 10012,  // MLS User DB is already loaded
  kMlsCategoryDbLoaded = 10013,  // MLS Category DB is already loaded
  kNoRootDir = 10014,  // Cannot find Korvandel root directory
  kSecureLogInit = 10015,  // Cannot initialize secure log
  kPidFileEmpty = 10016,  // Pid file is empty
  kInvalidPid = 10017,  // Invalid pid
  kInvalidLanguage = 10018,  // Invalid language option
  kInvalidCommandFile = 10019,  // Invalid command file (or command not found)
  kNotSoUser = 10020,  // NOT a SO(Security Officer) User
  kPathTooLong = 10021,  // Pathname is too long
  kInvalidSignal = 10022,  // Invalid signal (Unallowed)
  kUserNotFound = 10023,  // User not found
  kSessionLengthMismatch = 10024,  // Session Length is not matched
  kSessionIdMismatch = 10025,  // Session ID is not matched
  kClientIpMismatch = 10026,  // Client IP is not matched
  kNotSecUser = 10027,  // NOT a Security User
  kAdhPathUndefined = 10028,  // SSL-ADH file path is not defined
  kSocketNull = 10029,  // Socket is NULL
  kInvalidIpsParam = 10030,  // Invalid IPS Parameter
  kAclDenied = 10031,  // Access is denied by ACL
  kRequestEmpty = 10032,  // Requested data is empty
  kEmptyUidAndName = 10033,  // Empty uid and user name
  kInvalidInquiry = 10034,  // Invalid inquiry request
  kUserNameEmpty = 10035,  // User name is empty
  kUserNameTooLong = 10036,  // User name is too long
  kGroupNameTooLong = 10037,  // Group name is too long
  kGroupListTooLong = 10038,  // Groups list is too long
  kGroupListTooMany = 10039,  // Number of groups list is too numerous
  kShellNotFullPath = 10040,  // Shell is not a full path name
  kShellTooLong = 10041,  // Shell is too long
  kCommentTooLong = 10042,  // Comment is too long
  kHomeNotFullPath = 10043,  // Home directory is not a full path name
  kHomeTooLong = 10044,  // Home directory is too long
  kFailLimitTooLarge = 10045,  // The number of consecutive unsuccessful login attempts is too numerous
  kFailLimitNegative = 10046,  // The number of consecutive unsuccessful login attempts is negative value
  kHomeCreateOption = 10047,  // Invalid option for creating home directory
  kAdminUserOption = 10048,  // Invalid option for setting administrative user
  kSystemUserNotFound = 10049,  // System user is not found
  kSystemCommandMissing = 10050,  // System command is not exit
  kNewPasswordEmpty = 10051,  // New password is empty
  kOldPasswordEmpty = 10052,  // Old password is empty
  kPasswordMismatch = 10053,  // Password is not matched
  kEmptyGidAndName = 10054,  // Empty gid and group name
  kSystemGroupNotFound = 10055,  // System group is not found
  kGroupNameEmpty = 10056,  // Group name is empty
  kUserListTooLong = 10057,  // Users list is too long
  kUserListTooMany = 10058,  // Number of users list is too numerous
  kPasswordTooLong = 10059,  // User password is too long
  kPasswordTooShort = 10060,  // User password is too short
  kUserNameInvalid = 10061,  // User Name is invalid
  kGroupNameInvalid = 10062,  // Group Name is invalid
  kInvalidPolicyGroupId = 10063,  // Invalid Policy Group ID
  kPolicyGroupNotFound = 10064,  // Policy Group is not found
  kFileGroupNotFound = 10065,  // File Group is not found
  kFileAclNotFound = 10066,  // File ACL is not found
  kKillAclNotFound = 10067,  // Kill ACL is not found
  kDataRead = 10068,  // Data reading error
  kNotTrustedSystem = 10069,  // Not a Trusted System
  kTrustedSystem = 10070,  // Trusted System
  kBadRequestFormat = 10071,  // Invalid request data format
  kRequestTooMany = 10072,  // Requested data is too numerous
  kDirPathEmpty = 10073,  // Directory path is empty
  kAccountIsSecUser = 10074,  // Account is security user
  kModuleRunning = 10075,  // Security module is running
  kModuleNotRunning = 10076,  // Security module is not running
  kLogdRunning = 10077,  // Log Daemon is running
  kLogdStatus = 10078,  // Cannot get status of Log Daemon
  kNoSuchProcess = 10079,  // No such process
  kLevelOutOfRange = 10080,  // Security level is out of range
  kCategoryMissing = 10081,  // Category is not exist
  kConfDirMissing = 10082,  // Configuration directory is not exist
  kConfRead = 10083,  // Cannot read configuration file
  kTempCreate = 10084,  // Cannot create temporary file
  kTempWrite = 10085,  // Cannot write to temporary file
  kSamePassword = 10086,  // New password is the same as current password
  kNoMemory = 10087,  // Fail to allocate memory space
  kUnsupportedModule = 10088,  // Unsupported Module Name
  kTokenRequestInvalid = 10089,  // Invalid request for authenticate token
  kNoFileTransferSession = 10090,  // File transfer session is not established
  kNoUpdateSession = 10091,  // Update session is not established
  kInvalidToken = 10092,  // Invalid authenticate token
  kInvalidPolicyGroupId2 = 10093,  // Invalid Policy Group ID
  kCertExists = 10094,  // User's Certificate already exist
  kCertNotFound = 10095,  // User's Certificate does not Found
  kEntryListAlloc = 10096,  // Fail to allocate Entry List
  kConfDirCreate = 10097,  // Cannot create configuration directory
  kEntrySend = 10098,  // Fail to sent Requested Entry
  kDeadDbAdd = 10099,  // Fail to add in Dead DB
  kCertDelete = 10100,  // Fail to delete Certificate
  kInvalidSslMethod = 10101,  // Invalid SSL Encryption Algorithm
};

// The message ids the agent's code names (rows of agent_message_table).
namespace msg {
inline constexpr int kIpfReloadFailed = 10003;   // Fail to reload IP Filter configuration
inline constexpr int kIpfStatusFailed = 10004;   // Fail to get status of IP Filter module
inline constexpr int kIpfNotRunning = 10005;     // Korvandel IP Filter module is not running
inline constexpr int kIpfSaveFailed = 10008;     // Fail to save IP Filter configuration file
inline constexpr int kLogdStartFailed = 10012;   // Fail to start Korvandel Log Daemon
inline constexpr int kLogdStopFailed = 10013;    // Fail to stop Korvandel Log Daemon
inline constexpr int kLogdStatusFailed = 10014;  // Fail to get status of Korvandel Log Daemon
inline constexpr int kExecFailed = 10040;       // Fail to execute a command
inline constexpr int kLoginFailed = 10041;       // Fail to login Korvandel Agent(kvad)
inline constexpr int kRtConnectFailed = 10042;   // Fail to connect Real-Time Log Server
inline constexpr int kUnknownCommand = 10043;    // Unknown Command ID is received
inline constexpr int kOneConnection = 10044;     // Only one connection is allowed
inline constexpr int kConfigFailed = 10045;      // Fail to run kvad with error on reading a config file
inline constexpr int kStartFailed = 10046;       // Fail to start Korvandel Agent(kvad)
inline constexpr int kRtKvlogFailed = 10047;     // Fail to get Real-Time Secure Logs (Kvlog)
inline constexpr int kRtSyslogFailed = 10048;    // Fail to get Real-Time Secure Logs (Syslog)
inline constexpr int kLogdRunning = 10052;       // Log Daemon is already running
inline constexpr int kLogdStopped = 10053;       // Log Daemon is already stopped
inline constexpr int kBadInfoSize = 10054;       // Invalid size of Agent information (Check Version)
inline constexpr int kIpfStatus = 10057;         // Korvandel IP Filter Status
inline constexpr int kLogdStatus = 10058;        // Korvandel Log Daemon Status
inline constexpr int kRunning = 10060;           // Running
inline constexpr int kNotRunning = 10061;        // Not Running
inline constexpr int kCannotLogin = 10062;       // Cannot Login
inline constexpr int kAlreadyLogin = 10064;      // There is already login user
inline constexpr int kCheckModule = 10065;       // Please Check System or Module Status
inline constexpr int kCheckProcess = 10066;      // Please Check System or Process Status
inline constexpr int kCheckVersion = 10067;      // Please Check Version of Agent & Console
inline constexpr int kAckMissing = 10069;        // ACK is not received. Abort sending data.
inline constexpr int kVersion = 10076;           // ZUV Version is not compatible
inline constexpr int kTransModeChange = 10082;   // Fail to change Trans-Mode (SSL to TEXT)
inline constexpr int kDataTooLarge = 10083;      // Command data is too large
}  // namespace msg

inline constexpr int kAgentErrorFirst = 10000;
inline constexpr int kAgentErrorLast = 10101;
inline constexpr int kAgentMessageFirst = 10000;
inline constexpr int kAgentMessageLast = 10386;

// A code as the agent's functions leave it in errno: a system errno value or
// an AgentError. Built explicitly, so a library code is not looked up here by
// accident.
class AgentCode {
 public:
  constexpr AgentCode(AgentError e) : value_(static_cast<int>(e)) {}  // NOLINT: implicit on purpose
  constexpr explicit AgentCode(int errno_value) : value_(errno_value) {}
  // The current errno, after an agent function failed.
  static AgentCode from_errno();
  [[nodiscard]] constexpr int value() const { return value_; }

 private:
  int value_;
};

// Stores the code in errno; always -1.
int agent_err_set(AgentError code);

// Rows in number order (row = number - 10000).
std::span<const BilingualText> agent_error_table();
std::span<const BilingualText> agent_message_table();

// Process-wide session language: 1 English (the start value), 2 Korean.
[[nodiscard]] int session_language();
void set_session_language(int language);

// Text of a code in the session language / in English (for log lines):
// codes up to 10000 are the system's strerror text (row 0 when the system has
// none), 10001-10101 their row, anything else row 0. Both remember the code
// as the last error code.
const char* error_text(AgentCode code);
const char* error_text_en(AgentCode code);
// The last code error_text or error_text_en was asked for.
[[nodiscard]] int agent_last_error();

// A row of the error table in the session language (row 0 when out of range).
const char* error_text_by_index(int row);

// Message text in language 1 or 2 (any other value reads as 1); ids outside
// 10001-10386 give row 0, "Unknown Message ID".
const char* message_text(int id, int language);
const char* message_text_by_index(int row, int language);
const char* message_text_en(int id);
const char* message_text_session(int id);

// A row of the agent's own beside the two tables, in the session language.
const char* bilingual_text_session(const BilingualText& row);

}  // namespace kv
