// icon_png.cpp - writes the program's icon as a PNG for the desktop's icon theme
#include <cstdio>

#include <QImage>
#include <QString>

// Usage: icon_png ICON.xpm OUT.png
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: icon_png ICON.xpm OUT.png\n", stderr);
    return 2;
  }
  const QImage icon(QString::fromLocal8Bit(argv[1]));
  if (icon.isNull() || !icon.save(QString::fromLocal8Bit(argv[2]), "PNG")) {
    std::fprintf(stderr, "icon_png: cannot turn %s into %s\n", argv[1], argv[2]);
    return 1;
  }
  return 0;
}
