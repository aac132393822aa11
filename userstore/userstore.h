/* The user store: configuration files, data directories, the account file,
 * the SMSC message-id store, MMS notification records and named events.
 *
 * libuserstore.so is linked by relaysvc, relaycfg and libpdulink.so, so there
 * is one copy of its state per process. Every call is thread-safe.
 *
 * Configuration: INI files with the semantics administrators know from
 * profile files. Sections and keys compare ignoring case, the value after '='
 * has its blanks trimmed (and one pair of enclosing quotes removed), the first
 * of duplicate sections or keys wins, lines starting with ';' are comments.
 * A missing file or key gives the default. Each file is parsed once and kept
 * in memory; a read re-examines the file (inode, size, change time) at most
 * every 250 ms and re-parses only when it changed, so an edit is seen without
 * a restart while a hot-path read costs no system call. Writes replace the
 * file atomically under a lock, keeping every other line, comment and the
 * order, and are seen by the next read at once.
 *
 * Directories: one data root from $RELAY_HOME, or "relay-home/" under the
 * current directory; program data, private data, log and debug-log
 * directories are all that root. Every returned directory ends with '/' and
 * is created when first asked for.
 *
 * Accounts and ids live in SQLite databases (WAL mode) in the private data
 * directory: "USERS.DB" and "MSGID.DB". Account passwords are stored only as
 * salted PBKDF2-HMAC-SHA256 hashes and compared exactly, letter case
 * included; a hash of the earlier, case-folded scheme keeps verifying and is
 * replaced at its next successful login. Readers never see a torn record.
 *
 * Failures are returned (0 / null) and reported as one clear text line to the
 * log callback (stderr until one is set); UserStoreLastError() gives the
 * last one of the calling thread.
 */
#ifndef KEL_USERSTORE_H
#define KEL_USERSTORE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define US_API __attribute__((visibility("default")))

/* ---- Configuration ---------------------------------------------------- */

US_API void SMSIniSetFilename(const char* path);
US_API void MMSCIniSetFilename(const char* path);
/* The shared-volume configuration ("SHAREDVOLUME.INI" in the program data
 * directory unless set). */
US_API void SharedVolumeIniSetFilename(const char* path);

/* Copies the value, or the default when the key is absent, cut to size - 1
 * characters and NUL-terminated. Returns the number of characters copied. */
US_API unsigned SMSIniGetProfileString(const char* section, const char* key, const char* def,
                                       char* buffer, unsigned size);
US_API unsigned MMSCIniGetProfileString(const char* section, const char* key, const char* def,
                                        char* buffer, unsigned size);
US_API unsigned SharedVolumeIniGetProfileString(const char* section, const char* key,
                                                const char* def, char* buffer, unsigned size);
/* Sets key = value in section (created when absent). A null value deletes the
 * key; a null key deletes the whole section. Non-zero on success. */
US_API int SMSIniWriteProfileString(const char* section, const char* key, const char* value);
US_API int MMSCIniWriteProfileString(const char* section, const char* key, const char* value);

/* ---- Directories (each ends with '/'; size >= 260 is enough for the
 * defaults, longer paths are refused with an empty buffer) ------------------ */

US_API void GetProgramDataDirectory(char* buffer, unsigned size);
US_API void GetPrivateDataDirectory(char* buffer, unsigned size);
US_API void GetRealProgramDirectory(char* buffer, unsigned size);
US_API void GetLogDirectory(char* buffer, unsigned size);
US_API void GetDebugLogDirectory(char* buffer, unsigned size);
US_API void GetMMSCLogDirectory(char* buffer, unsigned size);
US_API void GetMMSCDebugLogDirectory(char* buffer, unsigned size);

/* ---- Accounts --------------------------------------------------------- */

#define US_GENERIC_READ 0x80000000u
#define US_GENERIC_WRITE 0x40000000u

/* Web options byte values. */
#define US_WEBOPT_UNSET 0
#define US_WEBOPT_ALL 176
#define US_WEBOPT_TEXT_ONLY 177
#define US_WEBOPT_SMS_MMS 178
#define US_WEBOPT_SMS_WAPMM 179
#define US_WEBOPT_SMS_MMS_WAPMM 180

/* One account. Text fields are NUL-terminated and cut to their size - 1. The
 * credit balance itself is the account's "SMS.CTR" file; EnableCreditBalance
 * is the switch the administration pages show. */
typedef struct SMSUserRecord {
  char UserName[51];
  char PasswordHash[160]; /* "pbkdf2-sha256-cs$<iter>$<salt hex>$<hash hex>", or "" */
  char FullName[101];
  int32_t MessageLimitPerDay; /* 0 with MessageLimitPerMonth 0: defaults apply */
  int32_t MessageLimitPerMonth;
  uint8_t WebLoginDisabled; /* inverse of EnableWebLogin */
  uint8_t EnableSmppLogin;
  uint8_t EnableSmtpLogin;
  uint8_t EnableCreditBalance;
  char ForcedSenderAddress[21]; /* list separated by ',' */
  char RestrictIPAddress[51];   /* address patterns separated by ',' or ';' */
  char ThrottleSpeed[10];       /* "N", "N/M" or "N/M/K" */
  uint8_t WebOptions;           /* US_WEBOPT_* */
  uint8_t ReceiveMessages;      /* inbound delivery: received messages */
  uint8_t ReceiveReceipts;      /* inbound delivery: delivery receipts */
} SMSUserRecord;

typedef struct SMSUserFile* SMSUserHandle;

/* Non-zero on success. A read handle sees the accounts as they were when it
 * was opened (a consistent snapshot); writes through a write handle are
 * committed at once. */
US_API int SMSOpenUserFile(SMSUserHandle* handle, uint32_t access);
US_API void SMSCloseUserFile(SMSUserHandle handle);
US_API unsigned SMSGetRecordCount(SMSUserHandle handle);
/* Records in name order, index from 0; non-zero while one exists. */
US_API int SMSGetUserRecord(SMSUserHandle handle, unsigned index, SMSUserRecord* record);
/* Name compared ignoring case. */
US_API int SMSFindUserRecord(SMSUserHandle handle, const char* name, SMSUserRecord* record);
US_API int SMSFindFirstUserRecord(SMSUserHandle handle, SMSUserRecord* record);
/* Stores the record under its name, replacing one of that name. */
US_API int SMSAddUser(SMSUserHandle handle, const SMSUserRecord* record);
US_API int SMSDeleteUser(SMSUserHandle handle, const char* name);

/* Shared accounts. Several gateways behind one load balancer keep their
 * accounts in one database. A program binds such a store by name and
 * registers its entry points here; from then on the account calls above
 * read and change the accounts there instead of USERS.DB:
 *   - opening the account file asks for the store's change counter and
 *     re-reads all accounts only when it moved; while the store cannot be
 *     asked, the accounts last read are served (an open fails only when
 *     none were ever read);
 *   - adds and deletes go to the store; they fail while it is away.
 * Records are stored as given, the password hash string included. Register
 * before any thread uses the accounts; null unregisters. Entry points: 1
 * done, 0 not (no such account / one exists), -1 unavailable. */
typedef struct USAccountBackend {
  int (*generation)(int64_t* generation);
  int (*list)(void (*each)(void* context, const SMSUserRecord* record), void* context,
              int64_t* generation);
  /* replace 0: store only when no account of that name exists */
  int (*put)(const SMSUserRecord* record, int replace);
  int (*remove)(const char* name);
} USAccountBackend;
US_API void UserStoreSetAccountBackend(const USAccountBackend* backend);
/* Copies the accounts of the local USERS.DB to the registered store, once:
 * an account the store already has is kept as it is there. `copied` is
 * called with each name copied. Returns the number copied (0 when the copy
 * was made before) with *kept the number left as they were, or -1 when the
 * store could not take them now (nothing recorded: call again later). */
US_API int UserStoreCopyAccountsToBackend(void (*copied)(void* context, const char* name),
                                          void* context, unsigned* kept);

/* Sets PasswordHash from a clear password (a new random salt each time). */
US_API int SMSUserSetPassword(SMSUserRecord* record, const char* password);
/* Non-zero when password matches, ignoring letter case. An empty stored hash
 * matches only the empty password. */
US_API int SMSUserCheckPassword(const SMSUserRecord* record, const char* password);

/* ---- SMSC message-id store -------------------------------------------- */

#define US_ID_SIZE 256 /* size of every text output below */

typedef struct SMSDateTime {
  uint16_t wYear, wMonth, wDayOfWeek, wDay, wHour, wMinute, wSecond, wMilliseconds;
} SMSDateTime;

/* Records (connection, SMSC id) -> gateway id, submitting account, sender,
 * recipient and the local time of the call. A second add of the same pair
 * replaces the first. Records expire after "SMPPDataRetainDays" days of
 * [RELAYCFG] (0 or empty: 15). Non-zero on success. */
US_API int SMSCMessageIdAdd(const char* connection, const char* smsc_id, const char* gateway_id,
                            const char* account, const char* sender, const char* recipient);
/* Any output may be null. Non-zero when found. */
US_API int SMSCMessageIdGet2(const char* connection, const char* smsc_id, char* gateway_id,
                             char* account, char* sender, char* recipient,
                             SMSDateTime* submit_time);
US_API int SMSCMessageIdGet(const char* connection, const char* key, char* gateway_id,
                            char* account, char* sender, char* recipient);

/* Tri-state form of SMSCMessageIdGet2: US_ID_FOUND, US_ID_NOT_FOUND, or
 * US_ID_UNAVAILABLE when a shared store is registered, the id is not in the
 * local store and the shared store cannot be asked now (the caller keeps
 * what it holds and asks again later instead of taking "not found"). */
#define US_ID_FOUND 1
#define US_ID_NOT_FOUND 0
#define US_ID_UNAVAILABLE (-1)
US_API int SMSCMessageIdLookup(const char* connection, const char* smsc_id, char* gateway_id,
                               char* account, char* sender, char* recipient,
                               SMSDateTime* submit_time);

/* ---- Shared message-id store ------------------------------------------
 *
 * Several gateways behind one load balancer share one id store so that a
 * receipt arriving on any node resolves an id another node recorded. The
 * service binds such a store by name and registers its entry points here;
 * from then on every caller of the calls above (the service and the
 * protocol libraries in the same process) uses it:
 *   - an add goes to the shared store; when that fails (unreachable, slow)
 *     the record is kept in the local store and marked pending, and
 *     SMSCMessageIdSync() copies pending records to the shared store later;
 *   - a look-up asks the local store first (records of this node written
 *     while the shared store was away), then the shared store.
 * Register before any thread uses the store; null unregisters. The entry
 * points must be thread-safe and must not call back into this library's
 * message-id calls. */
typedef struct USMessageIdBackend {
  /* 1 stored, 0 not stored. */
  int (*add_id)(const char* connection, const char* smsc_id, const char* gateway_id,
                const char* account, const char* sender, const char* recipient);
  /* US_ID_FOUND, US_ID_NOT_FOUND or US_ID_UNAVAILABLE; outputs as above. */
  int (*get_id)(const char* connection, const char* smsc_id, char* gateway_id, char* account,
                char* sender, char* recipient, SMSDateTime* submit_time);
} USMessageIdBackend;
US_API void UserStoreSetMessageIdBackend(const USMessageIdBackend* backend);
/* Copies up to `limit` pending records to the shared store. Returns the
 * number still pending afterwards (0 without a shared store). */
US_API unsigned SMSCMessageIdSync(unsigned limit);

/* ---- MMS notifications ------------------------------------------------ */

US_API int MMSNotificationExist(const char* connection, const char* content_location);
US_API int MMSNotificationAdd(const char* connection, const char* content_location);

/* ---- Named interface events (process-local, auto-reset) ---------------- */

typedef struct USEvent* USEventHandle;
/* Creates the event for (interface, instance) or returns the existing one. */
US_API USEventHandle CreateEventForInterface(const char* interface_name, const char* instance);
/* The existing event, or null. */
US_API USEventHandle OpenEventForInterface(const char* interface_name, const char* instance);
US_API int SetEventForInterface(USEventHandle event);
/* Waits until set or timeout; non-zero when it was set (and resets it). */
US_API int WaitEventForInterface(USEventHandle event, uint32_t timeout_ms);

/* ---- Diagnostics ------------------------------------------------------ */

US_API const char* UserStoreLastError(void);
US_API void UserStoreSetLogCallback(void (*callback)(const char* line));

#ifdef __cplusplus
} /* extern "C" */

#include <string>
#include <string_view>
#include <utility>
#include <vector>

/* C++ conveniences over the same state. */
namespace userstore {

enum class IniFile { kMain, kMmsc, kSharedVolume };

/* Value or default, cut to max_chars characters. */
US_API std::string IniGet(IniFile file, std::string_view section, std::string_view key,
                          std::string_view def = "", size_t max_chars = 4095);
US_API bool IniSet(IniFile file, std::string_view section, std::string_view key,
                   std::string_view value);
US_API bool IniDeleteKey(IniFile file, std::string_view section, std::string_view key);
US_API bool IniDeleteSection(IniFile file, std::string_view section);
/* Section names in file order (first occurrence of each). */
US_API std::vector<std::string> IniSectionNames(IniFile file);
/* key/value pairs of a section in file order; empty when absent. */
US_API std::vector<std::pair<std::string, std::string>> IniSection(IniFile file,
                                                                   std::string_view section);
/* Path registered for the file (empty when none). */
US_API std::string IniPath(IniFile file);
/* Changes whenever what IniGet reads from the file changes (checked as a read
   checks it), so a caller may keep values derived from the file until then. */
US_API uint64_t IniVersion(IniFile file);

US_API std::string DataRoot();       /* ends with '/', created */
US_API std::string ProgramDataDir(); /* == DataRoot() */
US_API std::string PrivateDataDir(); /* == DataRoot() */
US_API std::string LogDir();         /* == DataRoot() */
US_API std::string DebugLogDir();    /* == DataRoot() */
US_API std::string RealProgramDir(); /* directory of the running executable */

/* Closes this process's connection to the account database (a later call
   opens it again). Called at shutdown: the last connection to close folds
   the write-ahead log back into USERS.DB and removes USERS.DB-wal and -shm. */
US_API void CloseAccountDatabase();

}  // namespace userstore
#endif /* __cplusplus */

#endif /* KEL_USERSTORE_H */
