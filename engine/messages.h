// messages.h - the fixed messages the engine shows, all in one place
#pragma once

// The count: the file to pack cannot be read (a listing's archive either).
inline constexpr const char* kFileAccessError = "ошибка доступа к файлу!";
// Packing: no archive was made, or it could not be written whole.
inline constexpr const char* kPackFailed = "Ошибка создания архива";
// Unpacking: the archive is damaged (its header, payload or checksum).
inline constexpr const char* kArchiveDamaged = "архив испорчен!";
// Unpacking: the archive cannot be opened, or the output cannot be written.
inline constexpr const char* kUnpackFailed = "Ошибка распаковки файла";
// The two rejections of an archive's name: it does not end in ".hfn", or it
// leaves no name to restore.
inline constexpr const char* kNameMustEndInHfn = "Неправильное имя архива,\r\nоно должно заканчиваться на \".hfn\"";
inline constexpr const char* kWrongArchiveName = "Неправильное имя архива";
