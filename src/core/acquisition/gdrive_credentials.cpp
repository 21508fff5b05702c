// The Google client values of this build, from the CMake cache values
// QUIVOLT_GDRIVE_CLIENT_ID, QUIVOLT_GDRIVE_CLIENT_SECRET,
// QUIVOLT_GDRIVE_PICKER_API_KEY and QUIVOLT_GDRIVE_PICKER_APP_ID. They are
// compiled into this one file only, so changing them rebuilds nothing else.
#ifndef QUIVOLT_GDRIVE_CLIENT_ID
#define QUIVOLT_GDRIVE_CLIENT_ID ""
#endif
#ifndef QUIVOLT_GDRIVE_CLIENT_SECRET
#define QUIVOLT_GDRIVE_CLIENT_SECRET ""
#endif
#ifndef QUIVOLT_GDRIVE_PICKER_API_KEY
#define QUIVOLT_GDRIVE_PICKER_API_KEY ""
#endif
#ifndef QUIVOLT_GDRIVE_PICKER_APP_ID
#define QUIVOLT_GDRIVE_PICKER_APP_ID ""
#endif

namespace qv::gdrive::built_in {
extern const char *const CLIENT_ID;
extern const char *const CLIENT_SECRET;
extern const char *const PICKER_API_KEY;
extern const char *const PICKER_APP_ID;
const char *const CLIENT_ID = QUIVOLT_GDRIVE_CLIENT_ID;
const char *const CLIENT_SECRET = QUIVOLT_GDRIVE_CLIENT_SECRET;
const char *const PICKER_API_KEY = QUIVOLT_GDRIVE_PICKER_API_KEY;
const char *const PICKER_APP_ID = QUIVOLT_GDRIVE_PICKER_APP_ID;
} // namespace qv::gdrive::built_in
