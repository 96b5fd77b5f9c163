/*
 * Wraps the platform's account tools, a permission script and openssl, each run through
 * KryCommand::Run, where status 0 alone counts as success. CreateOrvUser chains account, password
 * and permission and stops at the first step that fails; RemoveOrvUser withdraws the permission
 * and then deletes the account. Functions that take a user name check it before any tool sees it,
 * and failures are logged and returned as -1 or an empty string. The exception is the random
 * source behind GeneratePassword, whose failure is thrown and not caught here.
 */
#include "UserUtils.h"

#include <pwd.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

#include "KryCommand.h"
#include "Logger.h"
#include "QurHandler.h"

const char *const certificate_file = "/etc/dravon/ssl/hosk.crt";
const char *const privatekey_file = "/etc/dravon/ssl/hosk.key";
const char *const addUser_CLI = "/usr/lib/dravon/auth/bin/adduser";
const char *const delUser_CLI = "/usr/lib/dravon/auth/bin/deluser";
const char *const password_CLI = "/usr/lib/dravon/auth/bin/passwd";
const char *const default_shell = "/sbin/nologin";
const char *const default_home_dir = "/";
const char *const default_group = "KRYi User";

namespace {

const char *const kPermissionScript = "/usr/lib/dravon/orva/setOrvUserPermission.py";

// A uniform draw below 'bound' from getrandom, without modulo bias.
unsigned SecureBelow(unsigned bound) {
  // The largest multiple of 'bound' that fits a byte's 256 values. For 62 it is 256 - 8 = 248, so
  // bytes 248 to 255 are drawn again and each remainder comes from exactly four byte values.
  // 'bound' must lie in 1 to 256: 0 would divide by zero, and 300 would give a limit of 0 and loop
  // forever.
  const unsigned limit = 256 - 256 % bound;
  for (;;) {
    unsigned char b;
    ssize_t n = getrandom(&b, 1, 0);
    if (n == 1 && b < limit) {
      return b % bound;
    }
    // An interrupted call is retried, as is a byte at or above the limit; errno is read only when
    // the call failed, since otherwise it may be stale.
    if (n < 0 && errno != EINTR) {
      throw std::runtime_error("getrandom failed");
    }
  }
}

// Returns true when the name must not be used, and has then already logged it under the same code
// as a failing tool, so the caller just returns.
bool Refused(const char *fn, const std::string &user) {
  if (IsValidUserName(user)) {
    return false;
  }
  ORVA_ERROR("42048", "[%s] add user [%s] failed: [%s]\n", fn, user.c_str(), "not a valid user name");
  return true;
}

}  // namespace

std::string GeneratePassword(int length) {
  static const char digits[] = "0123456789";
  static const char upper[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  static const char lower[] = "abcdefghijklmnopqrstuvwxyz";
  static const char all[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // With fewer than three positions the redraw loops below could never find a free one, and a
  // negative length would turn into a huge size_t.
  if (length < 3) {
    length = 3;
  }
  std::string pw(static_cast<size_t>(length), '\0');
  for (char &c : pw) {
    // 62 is the length of 'all' without its terminator (26 + 26 + 10) and has to change with it.
    c = all[SecureBelow(62)];
  }
  // Three distinct positions get one of each class.
  unsigned n = static_cast<unsigned>(length);
  unsigned a = SecureBelow(n);
  unsigned b;
  do b = SecureBelow(n);
  while (b == a);
  unsigned c;
  do c = SecureBelow(n);
  while (c == a || c == b);
  // Written after the fill so the random characters can't replace these three; as the positions
  // differ, none of them overwrites another either.
  pw[a] = digits[SecureBelow(10)];
  pw[b] = upper[SecureBelow(26)];
  pw[c] = lower[SecureBelow(26)];
  return pw;
}

int CreateUser(const std::string &user) {
  const char *fn = "CreateUser";
  if (Refused(fn, user)) return -1;
  std::string out;
  int rc = KryCommand::Run(
      {addUser_CLI, "-H", "-h", default_home_dir, "-s", default_shell, "-g", default_group, "-D", user}, out);
  if (rc == 0) {
    ORVA_INFO("[%s] added user [%s]\n", fn, user.c_str());
    return 0;
  }
  // The tool's wording is no proof: only an account that is really there
  // counts as already created.
  if (getpwnam(user.c_str())) {
    ORVA_INFO("[%s] found existing user [%s]: [%s]\n", fn, user.c_str(), out.c_str());
    return 0;
  }
  ORVA_ERROR("42048", "[%s] add user [%s] failed: [%s]\n", fn, user.c_str(), out.c_str());
  return -1;
}

int DeleteUser(const std::string &user) {
  const char *fn = "DeleteUser";
  if (!IsValidUserName(user)) {
    ORVA_ERROR("42050", "[%s] delete user [%s] failed: [%s]\n", fn, user.c_str(), "not a valid user name");
    return -1;
  }
  std::string out;
  // Unlike CreateUser, a failure isn't checked against the account database: if the tool fails
  // because the account is already gone, the result is still -1.
  if (KryCommand::Run({delUser_CLI, user}, out) == 0) {
    ORVA_INFO("[%s] deleted user [%s]\n", fn, user.c_str());
    return 0;
  }
  ORVA_ERROR("42050", "[%s] delete user [%s] failed: [%s]\n", fn, user.c_str(), out.c_str());
  return -1;
}

int SetPassword(const std::string &user) {
  const char *fn = "SetPassword";
  if (!IsValidUserName(user)) {
    ORVA_ERROR("42054", "[%s] update user [%s] password failed with [%d] retryCount: %s\n", fn, user.c_str(), 0,
               "not a valid user name");
    return -1;
  }
  // Up to 15 attempts with a one second pause between them, so a tool that keeps failing holds the
  // caller for at least 14 seconds. Each attempt draws a new password.
  for (int attempt = 1; attempt <= 15; attempt++) {
    std::string pw = GeneratePassword(40);
    std::string out;
    int rc = KryCommand::Run({password_CLI, "--stdin", user}, out, &pw);
    // Wiped before the status is looked at, so both the return and the retry leave this copy
    // cleared.
    WipeSecret(pw);
    if (rc == 0) {
      ORVA_INFO("[%s] updated user [%s] password with [%d] retryCount\n", fn, user.c_str(), attempt);
      return 0;
    }
    ORVA_ERROR("42054", "[%s] update user [%s] password failed with [%d] retryCount: %s\n", fn, user.c_str(), attempt,
               out.c_str());
    if (attempt < 15) {
      sleep(1);
    }
  }
  return -1;
}

int AssignPermission(const std::string &user) {
  const char *fn = "AssignPermission";
  std::vector<std::string> argv = {"python", kPermissionScript, "--add", user};
  std::string out;
  // The name is tested first, so a bad one never starts the script; the error line then shows the
  // command that would have run, with an empty output.
  if (IsValidUserName(user) && KryCommand::Run(argv, out) == 0) {
    ORVA_INFO("[%s] set user [%s] \n", fn, user.c_str());
    return 0;
  }
  ORVA_ERROR("42053", "[%s] set user [%s] permission failed: cmd = [%s] error = [%s]\n", fn, user.c_str(),
             KryCommand::Text(argv).c_str(), out.c_str());
  return -1;
}

int RemovePermission() {
  const char *fn = "RemovePermission";
  // No user is passed: the script alone decides whose permission goes.
  std::vector<std::string> argv = {"python", kPermissionScript, "--remove"};
  std::string out;
  if (KryCommand::Run(argv, out) == 0) {
    ORVA_INFO("[%s] remove permission \n", fn);
    return 0;
  }
  ORVA_ERROR("42052", "[%s] remove permission failed: cmd = [%s] error = [%s]\n", fn, KryCommand::Text(argv).c_str(),
             out.c_str());
  return -1;
}

void CreateEncryptedPasswordFile(const std::string &password, const std::string &path) {
  const char *fn = "CreateEncryptedPasswordFile";
  std::string out;
  // Without an -in argument openssl reads the password from its standard input. -certin makes it
  // take the public key out of the certificate, so sealing doesn't need the private key. The
  // caller gets no result; a failure shows only in the log.
  int rc = KryCommand::Run({"openssl", "rsautl", "-encrypt", "-inkey", certificate_file, "-certin", "-out", path}, out,
                           &password);
  if (rc == 0) {
    ORVA_INFO("[%s] created encrypted password file\n", fn);
  } else {
    ORVA_ERROR("42051", "[%s] Encrypted password file creation failed: [%s]\n", fn, out.c_str());
  }
}

namespace UserUtils {

int CreateOrvUser(const std::string &user) {
  const char *fn = "CreateOrvUser";
  ORVA_INFO("[%s] Creating orv-user ....\n", fn);
  // Nothing is rolled back: if the password step fails, the account stays. A later call still
  // works, because CreateUser accepts an existing account and goes on to the password.
  if (CreateUser(user) == 0 && SetPassword(user) == 0 && AssignPermission(user) == 0) {
    ORVA_INFO("[%s] Created orv-user successfully\n", fn);
    return 0;
  }
  ORVA_LOG(orv::LVL_PANIC, nullptr, "[%s] Failed to setup [%s].", fn, user.c_str());
  return -1;
}

int RemoveOrvUser(const std::string &user) {
  // The result is ignored on purpose of order only: the account is deleted even if the permission
  // could not be withdrawn, and the return value speaks for the deletion alone.
  RemovePermission();
  return DeleteUser(user);
}

std::string DecryptPasswordFromFile(const std::string &path) {
  const char *fn = "DecryptPasswordFromFile";
  std::string out;
  int rc =
      KryCommand::Run({"openssl", "rsautl", "-decrypt", "-inkey", privatekey_file, "-in", path}, out, nullptr, false);
  if (rc != 0) {
    // What it printed may hold part of a secret: only the status is logged.
    ORVA_ERROR("42049", "[%s] Decrypt password file failed: [%s]\n", fn,
               ("openssl exit status " + std::to_string(rc)).c_str());
    WipeSecret(out);
    return "";
  }
  return out;
}

}  // namespace UserUtils
