/*
 * Pins down the exact text that item_detail_text and list_cells produce from rows built in memory.
 * Two sample items, one whole and one split, feed the detail tests, and a single ListRow feeds the
 * table test. The tests walk through tables of cases; where a case has a change function, it edits
 * a fresh copy of the sample, so no case affects the next. The two functions treat missing values
 * differently: the detail text shows a dash, the table cells stay empty.
 */
#include "engine/detail_text/item_details.h"
#include "engine/engine_calls.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

namespace kestrum {
namespace {

// Shared by the samples and the expected texts. The detail text shows it in full, the table cell
// only its first 24 characters.
const std::string DIGEST = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

// Leaves source_url and split_size_mb unset, which is why the expected text has a dash for both.
// The 1536 bytes are 1.5 * 1024 and show as "1.50 KB".
ItemRow whole_item() {
  ItemRow item;
  item.id = 1;
  item.name = "debian-12.iso";
  item.original_path = "/home/ana/debian-12.iso";
  item.stored_path = "/home/ana/Quillfen/isos/debian-12.iso";
  item.storage_mode = "direct";
  item.category = "general";
  item.sha256 = DIGEST;
  item.file_size = 1536;
  item.part_count = 0;
  item.status = "stored";
  item.created_at = "2024-05-01T12:34:56Z";
  item.updated_at = "2024-05-01T12:35:00Z";
  return item;
}

// Starts from whole_item(), so the digest, status and both times are the same in the two samples;
// changing them there changes both expected texts.
ItemRow split_item() {
  ItemRow item = whole_item();
  item.id = 2;
  item.name = "kali-rescue.iso";
  item.source_url = "https://example.org/kali-rescue.iso";
  item.original_path = "/home/ana/Quillfen/tmp/kali-rescue.iso";
  item.stored_path = "/home/ana/Quillfen/shards/kali-rescue/kali-rescue.manifest.txt";
  item.storage_mode = "split";
  item.category = "security";
  // The sum of the two sizes in SPLIT_PARTS: 2097152000 + 1048576. Divided by 1024^3 it is about
  // 1.954, shown as "1.95 GB".
  item.file_size = 2098200576;
  item.split_size_mb = 2000;
  item.part_count = 2;
  return item;
}

// Name, path and size of each part, in the order the detail text lists them. The first part is
// full, 2000 * 1048576 bytes, and the second holds the remaining 1 MiB.
const std::vector<PartRow> SPLIT_PARTS = {
    {"kali-rescue.part001", "/home/ana/Quillfen/shards/kali-rescue/kali-rescue.part001",
     2097152000},
    {"kali-rescue.part002", "/home/ana/Quillfen/shards/kali-rescue/kali-rescue.part002", 1048576},
};

// Compares the whole text, so the order of the lines, the blank line before "Parts:" and the lack
// of a final newline are all fixed here. Without parts the text stops after the "Updated" line,
// with no empty "Parts:" heading.
TEST(ItemDetailText, ShowsThirteenLinesForAWholeItemAndThePartsOfASplitOne) {
  struct Case {
    const char* what;
    ItemRow item;
    std::vector<PartRow> parts;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"whole",
       whole_item(),
       {},
       "Name: debian-12.iso\n"
       "Mode: direct\n"
       "Category: general\n"
       "Status: stored\n"
       "Size: 1.50 KB\n"
       "SHA256: " +
           DIGEST +
           "\n"
           "Source URL: -\n"
           "Original Path: /home/ana/debian-12.iso\n"
           "Stored Path: /home/ana/Quillfen/isos/debian-12.iso\n"
           "Split Size MB: -\n"
           "Part Count: 0\n"
           "Created: 2024-05-01T12:34:56Z\n"
           "Updated: 2024-05-01T12:35:00Z"},
      {"split", split_item(), SPLIT_PARTS,
       "Name: kali-rescue.iso\n"
       "Mode: split\n"
       "Category: security\n"
       "Status: stored\n"
       "Size: 1.95 GB\n"
       "SHA256: " +
           DIGEST +
           "\n"
           "Source URL: https://example.org/kali-rescue.iso\n"
           "Original Path: /home/ana/Quillfen/tmp/kali-rescue.iso\n"
           "Stored Path: /home/ana/Quillfen/shards/kali-rescue/kali-rescue.manifest.txt\n"
           "Split Size MB: 2000\n"
           "Part Count: 2\n"
           "Created: 2024-05-01T12:34:56Z\n"
           "Updated: 2024-05-01T12:35:00Z\n"
           "\n"
           "Parts:\n"
           "  - kali-rescue.part001 | 1.95 GB | "
           "/home/ana/Quillfen/shards/kali-rescue/kali-rescue.part001\n"
           "  - kali-rescue.part002 | 1.00 MB | "
           "/home/ana/Quillfen/shards/kali-rescue/kali-rescue.part002"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(item_detail_text(c.item, c.parts), c.text) << c.what;
  }
}

TEST(ItemDetailText, ShowsADashForAbsentValues) {
  struct Case {
    const char* what;
    std::function<void(ItemRow&)> change;
    // The complete line expected somewhere in the text, label included.
    std::string line;
  };
  // For the source URL, the original path and the split size, an empty or zero value counts as
  // absent. The category and the part count get a dash only when unset, which the later cases
  // check with "" and 0.
  const std::vector<Case> cases = {
      {"source URL absent", [](ItemRow& i) { i.source_url.reset(); }, "Source URL: -"},
      {"source URL empty", [](ItemRow& i) { i.source_url = ""; }, "Source URL: -"},
      {"original path absent", [](ItemRow& i) { i.original_path.reset(); }, "Original Path: -"},
      {"original path empty", [](ItemRow& i) { i.original_path = ""; }, "Original Path: -"},
      {"split size absent", [](ItemRow& i) { i.split_size_mb.reset(); }, "Split Size MB: -"},
      {"split size zero", [](ItemRow& i) { i.split_size_mb = 0; }, "Split Size MB: -"},
      {"category absent", [](ItemRow& i) { i.category.reset(); }, "Category: -"},
      {"digest absent", [](ItemRow& i) { i.sha256.reset(); }, "SHA256: -"},
      {"part count absent", [](ItemRow& i) { i.part_count.reset(); }, "Part Count: -"},
      // Only those values have the rule: an empty name, status or path shows empty.
      {"part count zero", [](ItemRow& i) { i.part_count = 0; }, "Part Count: 0"},
      {"empty category", [](ItemRow& i) { i.category = ""; }, "Category: "},
      {"empty stored path", [](ItemRow& i) { i.stored_path = ""; }, "Stored Path: "},
      {"empty status", [](ItemRow& i) { i.status = ""; }, "Status: "},
  };
  for (const Case& c : cases) {
    // The split sample has each of the optional values set that the cases clear, so a dash in the
    // tested line comes from the change and not from the sample.
    ItemRow item = split_item();
    c.change(item);
    const std::string text = item_detail_text(item, {});
    // The added newlines make the search match whole lines, also the first and the last. Without
    // them "Category: " would be found inside "Category: security", and the empty-value cases
    // would pass whatever was shown.
    EXPECT_NE(("\n" + text + "\n").find("\n" + c.line + "\n"), std::string::npos) << c.what << ":\n"
                                                                                  << text;
  }
}

// The cells are id, name, mode, category, size, shortened digest, stored path and update time. The
// row's source_url is set as well, but no cell may show it.
TEST(ListRowCells, GivesTheEightTableCells) {
  ListRow row;
  row.id = 12;
  row.name = "debian-12.iso";
  row.storage_mode = "direct";
  row.category = "general";
  row.file_size = 1536;
  row.sha256 = DIGEST;
  row.stored_path = "/r/isos/debian-12.iso";
  row.source_url = "https://example.org/debian-12.iso";
  row.updated_at = "2024-05-01T12:35:00Z";

  struct Case {
    const char* what;
    std::function<void(ListRow&)> change;
    std::array<std::string, 8> cells;
  };
  const std::vector<Case> cases = {
      {"complete row",
       [](ListRow&) {},
       {"12", "debian-12.iso", "direct", "general", "1.50 KB", "9f86d081884c7d659a2feaa0",
        "/r/isos/debian-12.iso", "2024-05-01T12:35:00Z"}},
      {"no category",
       [](ListRow& r) { r.category.reset(); },
       {"12", "debian-12.iso", "direct", "", "1.50 KB", "9f86d081884c7d659a2feaa0",
        "/r/isos/debian-12.iso", "2024-05-01T12:35:00Z"}},
      {"no digest, split, large",
       [](ListRow& r) {
         r.sha256.reset();
         r.storage_mode = "split";
         // 5 * 1024^3, more than 32 bits can hold, so a size narrowed on its way to the cell would
         // not give "5.00 GB".
         r.file_size = 5368709120;
       },
       {"12", "debian-12.iso", "split", "general", "5.00 GB", "", "/r/isos/debian-12.iso",
        "2024-05-01T12:35:00Z"}},
  };
  for (const Case& c : cases) {
    // Copying the row keeps a category or digest cleared by one case from being missing in the
    // next.
    ListRow changed = row;
    c.change(changed);
    EXPECT_EQ(list_cells(changed), c.cells) << c.what;
  }
}

}  // namespace
}  // namespace kestrum
