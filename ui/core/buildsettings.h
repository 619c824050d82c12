#pragma once

#include <QString>

// The outside services this build talks to, fixed at build time (CMake cache variables,
// empty by default) and overridable at run time by environment variables of the same
// names, for development. An empty environment variable leaves the build's value.
namespace BuildSettings {

QString cloudUrl();       // TAVRO_CLOUD_URL
QString cloudAnonKey();   // TAVRO_CLOUD_ANON_KEY
QString analyticsKey();   // TAVRO_ANALYTICS_KEY
QString analyticsHost();  // TAVRO_ANALYTICS_HOST
QString releaseFeedUrl(); // TAVRO_RELEASE_FEED_URL
// The key release packages are signed with: raw Ed25519, base64 or hex.
QString updatePublicKey(); // TAVRO_UPDATE_PUBLIC_KEY
QString supportEmail();    // TAVRO_SUPPORT_EMAIL
// The maker's web site (terms, privacy, the pages sign-up and reset mails lead to).
QString websiteUrl(); // TAVRO_WEBSITE_URL

} // namespace BuildSettings
