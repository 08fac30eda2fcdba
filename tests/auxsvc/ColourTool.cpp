// Runs colour conversions read from stdin, one per line, for colour_oracle.py:
//   hsl|hsv|lab|cmyk r g b      -> the RGB colour in that model
//   fromhsl|fromhsv|fromlab a b c -> RGB of that colour
//   text hue                    -> the serialised text of HSL(hue, 0, 0)
#include <cstdio>
#include <cstring>
#include <string>

#include "auxsvc/colour/ColorValue.h"

using namespace qk::auxsvc;

int main() {
  char op[16];
  IColorValue* c = nullptr;
  if (CreateColor(0, &c) != S_OK) return 2;
  while (std::scanf("%15s", op) == 1) {
    float a = 0, b = 0, d = 0, x = 0, y = 0, z = 0, w = 0;
    std::string name = op;
    if (name == "text") {
      std::scanf("%f", &a);
      c->SetHSL(a, 0, 0);
      BSTR t = nullptr;
      c->get_Text(&t);
      std::string s;
      for (uint32_t i = 0; i < SysStringLen(t); ++i) s += static_cast<char>(t[i]);
      SysFreeString(t);
      std::printf("%s\n", s.c_str());
      continue;
    }
    if (std::scanf("%f %f %f", &a, &b, &d) != 3) return 3;
    if (name == "hsl" || name == "hsv" || name == "lab" || name == "cmyk") {
      c->SetRGB(a, b, d);
      if (name == "hsl") c->GetHSL(&x, &y, &z);
      if (name == "hsv") c->GetHSV(&x, &y, &z);
      if (name == "lab") c->GetLab(&x, &y, &z);
      if (name == "cmyk") c->GetCMYK(&x, &y, &z, &w);
    } else {
      if (name == "fromhsl") c->SetHSL(a, b, d);
      if (name == "fromhsv") c->SetHSV(a, b, d);
      if (name == "fromlab") c->SetLab(a, b, d);
      c->GetRGB(&x, &y, &z);
    }
    std::printf("%.9g %.9g %.9g %.9g\n", x, y, z, w);
  }
  c->Release();
  return 0;
}
