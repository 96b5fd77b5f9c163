// The back-end's local service account on the hypervisor: create it with
// the platform's account tools, give it a random password nobody is told,
// grant or withdraw its permissions, delete it, and seal or open a
// password file with the host's certificate and key through openssl.
// Passwords only ever travel on a tool's standard input; nothing here logs
// one. No state, no lock: callers serialise account operations.
#ifndef ORVA_KRY_USER_UTILS_H
#define ORVA_KRY_USER_UTILS_H

#include <string>

extern const char *const certificate_file;
extern const char *const privatekey_file;
extern const char *const addUser_CLI;
extern const char *const delUser_CLI;
extern const char *const password_CLI;
extern const char *const default_shell;
extern const char *const default_home_dir;
extern const char *const default_group;

namespace UserUtils {
int CreateOrvUser(const std::string &user);
int RemoveOrvUser(const std::string &user);
// The opened password, or "" when openssl failed.
std::string DecryptPasswordFromFile(const std::string &path);
}  // namespace UserUtils

// 0 when created or already there (the account exists), -1 otherwise.
int CreateUser(const std::string &user);
int DeleteUser(const std::string &user);
int SetPassword(const std::string &user);
int AssignPermission(const std::string &user);
int RemovePermission();
// 'length' (at least 3) characters of [A-Za-z0-9], each class present,
// every choice drawn from the system's secure random source.
std::string GeneratePassword(int length);
void CreateEncryptedPasswordFile(const std::string &password, const std::string &path);

#endif
