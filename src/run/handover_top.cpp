#include "run/handover_top.h"
#include "run/fd.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include <unistd.h>

#include "fetch/fetch.h"
#include "fetch/progress.h"
#include "flash/profile.h"
#include "package/handover.h"
#include "package/package.h"
#include "package/relocate.h"
#include "package/trust.h"
#include "run/args.h"
#include "run/log.h"
#include "run/paths.h"
#include "run/services.h"
#include "version/head.h"

static constexpr char kLogModule[] = "update";

namespace {

// Whether this process is itself a package's update tool started by a
// hand-over ("/tmp/busybox", also once a newer tool was renamed over it).
bool RunsAsPackageTool() {
    Text<64> self;
    return FUNC_ReadSelfPath(self) == 0 && FUNC_SelfPathIs(self.view(), kPackageToolPath);
}

// 0 when the package's checksum is the one its head names and, on a recorder
// with trusted keys, its signature holds (kFailSignature when it does not).
int CheckPackageCrc(const char* package, PACKAGE_CHECK_S& check) {
    auto head = std::make_unique<VersionHead>();
    auto boards = std::make_unique<BoardList>();
    if (UPDATE_ReadPackageHead(package, *head, *boards) != 0) {
        return -1;
    }
    uint32_t expected = 0;
    PACKAGE_HEAD_S fields = UPDATE_SplitVersionHead(head->view());
    if (fields.FieldCount >= 4) {
        expected = UPDATE_CrcSumValue(fields.CrcSum.view());
    }
    int r = UPDATE_VerifyPackage(package, PACKAGE_HELD_S{head.get(), boards.get(), nullptr}, check);
    if (r != 0) {
        return r;
    }
    return check.Counted ? UPDATE_CompareCrc(expected, check.Crc)
                         : UPDATE_CheckCrc(expected, package);
}

} // namespace

int UPDATE_HandOver(const UpdateRequest& req, const UnknownArgs& unknown) {
    // The tool a hand-over started does not know these words either: handing
    // them over once more would start itself again, without end.
    if (RunsAsPackageTool()) {
        UPDATE_REPORT("unknown arguments for the package's update tool: %s", unknown.c_str());
        UPDATE_Usage();
        return -1;
    }
    int r = UPDATE_CheckRemote(req);
    if (r != 0) {
        LOG_Close();
        return r;
    }
    PackagePath packageName;
    PackagePath workPath;
    UPDATE_GetPackagePaths(req, packageName, workPath);
    r = UPDATE_GetRemoteFile(req.TransType, req.Remote.c_str(), req.User.c_str(),
                             req.Password.c_str(), packageName.c_str(), req.Url.c_str());
    if (r != 0) {
        UPDATE_REPORT("Get File failed.");
        UPDATE_ReportFail(r);
        return r;
    }
    // Nothing out of the package runs before the package is known intact (and,
    // on a recorder with trusted keys, signed by one of them).
    PACKAGE_CHECK_S check;
    r = CheckPackageCrc(workPath.c_str(), check);
    if (r == kFailSignature) {
        UPDATE_CleanTmp();
        UPDATE_ReportFail(kFailSignature);
        return kFailSignature;
    }
    if (r != 0) {
        UPDATE_REPORT("update check crc failed.");
        UPDATE_REPORT("the package's update tool is not started: the package is damaged");
        UPDATE_CleanTmp();
        UPDATE_ReportFail(kFailChecksum);
        return kFailChecksum;
    }
    SUB_IMAGE_TABLE_S table = UPDATE_GetFileStruct(workPath.c_str());
    if (!table) {
        UPDATE_REPORT("update failed! please try again!");
        UPDATE_ReportFail(-1);
        return -1;
    }
    // The tool's record comes from this table: it must be the one signed.
    r = UPDATE_CheckHeld(check, PACKAGE_HELD_S{nullptr, nullptr, &table}, workPath.c_str());
    if (r != 0) {
        UPDATE_ReportFail(r);
        return r;
    }
    FILE_STRUCT_S tool = UPDATE_GetSubImage(table, FLASH_GetImageIndex(SLOT_WEB) + kToolAfterWeb);
    if (tool.FileLength == 0) {
        UPDATE_REPORT("RelocateUpdate failed.");
        UPDATE_ReportFail(-1);
        return -1;
    }
    // The tool is given the package's directory only: that must name this
    // package (not ".../Program.bin.old/Program.bin").
    if (std::strstr(workPath.c_str(), kPackageName) != nullptr &&
        !UPDATE_PackageNamedLast(workPath.c_str())) {
        UPDATE_REPORT("update invalid bin file %s (its directory would name another file)",
                      workPath.c_str());
        return -1;
    }
    r = UPDATE_ReplaceUpdate(tool, workPath.c_str());
    if (r != 0) {
        UPDATE_REPORT("RelocateUpdate failed.");
        UPDATE_ReportFail(r);
        return r;
    }
    PackageDir dir;
    r = UPDATE_GetBinDir(workPath.c_str(), dir);
    if (r != 0) {
        return r;
    }
    UpdatePara para;
    UPDATE_EncodePara(req, unknown, para);
    return UPDATE_LaunchUpdate(dir.c_str(), para.c_str());
}
