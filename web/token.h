#pragma once
// The access token that a page served beyond loopback asks for: 32 random bytes in hex,
// kept in a file only its owner can read (made with mode 0600, in a folder made 0700),
// shown once when it is made, and never written to a log.
#include <string>

namespace web {

// $XDG_CONFIG_HOME/sorbeck/serve-token, else ~/.config/sorbeck/serve-token.
std::string DefaultTokenPath();

struct Token {
  std::string value;  // empty on error
  bool made = false;  // made now: the caller shows it, this once
  std::string error;  // for people; never holds the token
};

// The token kept at `path`, or a new one when there is none or `renew`. A file that is
// not a plain file of this user's, that others may read or write, or that holds no
// token is refused and left alone, with the reason.
Token LoadOrMakeToken(const std::string& path, bool renew);

// Compares in time that does not depend on where the texts differ.
bool SameToken(const std::string& given, const std::string& token);

}  // namespace web
