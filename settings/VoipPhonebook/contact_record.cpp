#include "contact_record.h"

#include <string_view>

namespace {

constexpr std::u16string_view kTelPrefix = u"-tel:";

bool dialable(char16_t ch) { return (ch >= u'0' && ch <= u'9') || ch == u'*' || ch == u'#' || ch == u'+' || ch == u'-'; }

}  // namespace

#define CONTACT_PROPERTY(name) &IContact::get_##name, &IContact::put_##name

const ContactField kContactFormFields[kContactFieldsInUse] = {
    {1, 1000, 1001, u"Last name:", u"성:", CONTACT_PROPERTY(LastName)},
    {0, 1005, 1002, u"First name:", u"이름:", CONTACT_PROPERTY(FirstName)},
    {2, 1006, 1003, u"Work phone:", u"근무처 전화:", CONTACT_PROPERTY(BusinessTelephoneNumber)},
    {3, 1007, 1004, u"Mobile phone:", u"휴대폰:", CONTACT_PROPERTY(MobileTelephoneNumber)},
    {4, 1008, 1010, u"Home phone:", u"집 전화:", CONTACT_PROPERTY(HomeTelephoneNumber)},
    {5, 1009, 1016, u"E-mail:", u"전자 메일:", CONTACT_PROPERTY(Email1Address)},
    {7, 1011, 1021, u"Work2 phone:", u"근무처 전화 2:", CONTACT_PROPERTY(Business2TelephoneNumber)},
    {8, 1012, 1024, u"Home2 phone:", u"집 전화 2:", CONTACT_PROPERTY(Home2TelephoneNumber)},
    {9, 1013, 1025, u"Company phone:", u"회사 전화:", CONTACT_PROPERTY(CompanyTelephoneNumber)},
    {10, 1014, 1030, u"Pager:", u"호출기:", CONTACT_PROPERTY(PagerNumber)},
    {11, 1015, 1031, u"Car phone:", u"카폰:", CONTACT_PROPERTY(CarTelephoneNumber)},
    {12, 1017, 1032, u"Work fax:", u"근무처 팩스:", CONTACT_PROPERTY(BusinessFaxNumber)},
    {13, 1018, 1033, u"Home fax:", u"집 팩스:", CONTACT_PROPERTY(HomeFaxNumber)},
    {14, 1019, 1034, u"Assistant phone:", u"비서 전화:", CONTACT_PROPERTY(AssistantTelephoneNumber)},
    {15, 1020, 1038, u"Radio phone:", u"무선 전화:", CONTACT_PROPERTY(RadioTelephoneNumber)},
    {16, 1022, 1039, u"E-mail2:", u"전자 메일2:", CONTACT_PROPERTY(Email2Address)},
    {17, 1023, 1040, u"E-mail3:", u"전자 메일3:", CONTACT_PROPERTY(Email3Address)},
    {20, 1026, 1041, u"Web page:", u"웹 페이지:", CONTACT_PROPERTY(WebPage)},
    {21, 1027, 1042, u"Comapany:", u"회사:", CONTACT_PROPERTY(CompanyName)},
    {22, 1028, 1043, u"Department:", u"부서:", CONTACT_PROPERTY(Department)},
    {23, 1029, 1044, u"Job title:", u"직함:", CONTACT_PROPERTY(JobTitle)},
    {29, 1035, 1045, u"Spouse:", u"배우자:", CONTACT_PROPERTY(Spouse)},
    {30, 1036, 1046, u"Children:", u"자녀:", CONTACT_PROPERTY(Children)},
    {31, 1037, kUnnumberedLabel, u"Assistant:", u"비서:", CONTACT_PROPERTY(AssistantName)},
};

#undef CONTACT_PROPERTY

bool TakeNumberFromCommandLine(LPCWSTR commandLine, WCHAR* out) {
  out[0] = 0;
  const std::u16string_view line = commandLine ? std::u16string_view(commandLine) : std::u16string_view();
  const size_t at = line.find(kTelPrefix);
  if (at == std::u16string_view::npos) {
    OutputDebugStringW(u"VoipPhonebook: no -tel: on the command line; there is no number to insert\r\n");
    return false;
  }
  const std::u16string_view number = line.substr(at + kTelPrefix.size());
  if (number.empty() || number.size() > static_cast<size_t>(kMaxNumberChars)) {
    OutputDebugStringW(u"VoipPhonebook: the -tel: number is empty or over 64 characters; there is no number to insert\r\n");
    return false;
  }
  for (char16_t ch : number) {
    if (!dialable(ch)) {
      OutputDebugStringW(u"VoipPhonebook: the -tel: number holds a character other than digits, *, #, + and -; "
                         u"there is no number to insert\r\n");
      return false;
    }
  }
  number.copy(out, number.size());
  out[number.size()] = 0;
  return true;
}
