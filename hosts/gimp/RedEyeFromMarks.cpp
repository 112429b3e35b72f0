// GIMP 2.10 plug-in: Filters > Enhance > Red Eye from Marks...
//
// The user marks the pupils with the Paths tool (every anchor of the active
// path is a mark) or with ellipse selections (every separate piece's centre
// is a mark). The plug-in loads the installed redeye.so like any host, runs
// the edit the command runs (snapping, statuses, darken) with that module's
// CreateInstance, writes the changed pixels back in one undo group, stores
// the parameter text on the image as the "redeye-params" parasite and lists
// each eye's status in GIMP's message area.
//
// Scripts call it non-interactively with the marks as an array of image
// coordinates: (plug-in-redeye-from-marks RUN-NONINTERACTIVE image drawable
// 4 #(262 212 378 212) TRUE 0). An empty array takes the marks from the
// active path or the selection, as the menu entry does.
#include <libgimp/gimp.h>
#include <libgimp/gimpui.h>

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "hosts/common/InterleavedPicture.h"
#include "hosts/gimp/SelectionBlobs.h"
#include "tools/cli/NumberText.h"
#include "tools/edit/FilterRun.h"
#include "tools/edit/PhotoEdit.h"
#include "tools/eyes/EyeMarks.h"

namespace {

using redeye::tool::EditMark;
using redeye::tool::EditRequest;
using redeye::tool::EditResult;
using redeye::tool::EyeResult;
using redeye::tool::EyeStatus;
using redeye::tool::FixedText;
using redeye::tool::ShortestText;

// Serves as the registered procedure name, the dialog's help id and the key under which Run keeps
// the remembered settings, so renaming it changes all three.
constexpr const char* kProcedure = "plug-in-redeye-from-marks";
// StoredEdit reads the parasite that Correct attaches under this name; with another name, edits
// stored in existing images would no longer be found.
constexpr const char* kParasite = "redeye-params";

#ifndef REDEYE_MODULE_FROM_PLUGIN
#define REDEYE_MODULE_FROM_PLUGIN ""
#endif
#ifndef REDEYE_MODULE_INSTALLED
#define REDEYE_MODULE_INSTALLED ""
#endif

// What the dialog remembers between runs.
struct Settings {
  // Settings are kept by GIMP as raw bytes (gimp_set_data), so the struct must stay plain values:
  // a pointer or string member would not survive into the next run.
  gint32 snap = TRUE;
  gint32 darken = 0;
};

// One marked pupil. Positions stay in image coordinates until Correct subtracts the layer's
// offset; `use` is cleared by unticking the mark in the dialog, and Run then erases it.
struct Mark {
  double x = 0.0;  // image coordinates, as GIMP's rulers and pointer show them
  double y = 0.0;
  bool use = true;
};

// Formats a mark in image coordinates. Correct puts this text in its out-of-layer message and also
// hands it to the edit, so EyeLine can name the eye where the user marked it and not in layer
// coordinates.
std::string MarkText(const Mark& mark) { return ShortestText(mark.x) + "," + ShortestText(mark.y); }

// The module as installed: $REDEYE_MODULE, beside the plug-in, then where
// `cmake --install` put the library relative to the plug-in, then its
// configured place.
std::vector<std::string> ModuleCandidates() {
  // Order is priority: LoadModule takes the first candidate that loads and has the entry point, so
  // the environment variable wins over the places beside and below the plug-in.
  std::vector<std::string> candidates;
  if (const char* given = getenv("REDEYE_MODULE"); given && *given) candidates.push_back(given);
  char self[4096];
  // readlink adds no terminator, so the string below is built from the returned length. A failed
  // call gives -1 and skips the candidates that depend on the plug-in's folder.
  ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length > 0) {
    std::string folder(self, static_cast<size_t>(length));
    // Keeps the trailing slash, so names can be appended directly: "/opt/plug/run" becomes
    // "/opt/plug/".
    folder.erase(folder.rfind('/') + 1);
    candidates.push_back(folder + "redeye.so");
    // This path is joined to the plug-in's own folder, whereas the installed one below is used as
    // it stands.
    if (*REDEYE_MODULE_FROM_PLUGIN) candidates.push_back(folder + REDEYE_MODULE_FROM_PLUGIN);
  }
  if (*REDEYE_MODULE_INSTALLED) candidates.push_back(REDEYE_MODULE_INSTALLED);
  return candidates;
}

// Loads the module and finds CreateInstance; kept loaded for the plug-in's life.
CreateInstanceFunction LoadModule(std::string* problem) {
  // Collects one line per rejected candidate with its reason, so a failure report shows everywhere
  // that was searched.
  std::string tried;
  for (const std::string& path : ModuleCandidates()) {
    // Checked ahead of dlopen so that an absent or unreadable file is reported briefly instead of
    // with the loader's own text.
    if (access(path.c_str(), R_OK) != 0) {
      tried += "\n  " + path + " (missing)";
      continue;
    }
    // RTLD_NOW resolves the functions at load time, so an unresolved symbol turns up here as a
    // failed candidate and not in the middle of an edit. RTLD_LOCAL keeps the module's symbols
    // from being used to resolve other libraries.
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
      tried += "\n  " + path + " (" + dlerror() + ")";
      continue;
    }
    // On success the handle is deliberately not closed: the returned pointer leads into the
    // module's code, which must stay mapped while Correct uses it.
    if (auto create = reinterpret_cast<CreateInstanceFunction>(dlsym(module, "CreateInstance"))) return create;
    tried += "\n  " + path + " (no CreateInstance)";
    dlclose(module);
  }
  *problem = "Red Eye from Marks: the red-eye module redeye.so could not be loaded. Tried:" + tried +
             "\nInstall it again with cmake --install, or set REDEYE_MODULE to its path.";
  return nullptr;
}

// Every anchor of the active path, in the order drawn.
std::vector<Mark> PathMarks(gint32 image, std::string* source) {
  // Empty means "no marks here", and Run then tries the next source. `source` is written only when
  // marks were found, so a failed attempt leaves the caller's text alone.
  std::vector<Mark> marks;
  gint32 vectors = gimp_image_get_active_vectors(image);
  // GIMP answers -1 when the image has no active path.
  if (vectors < 0) return marks;
  gint strokeCount = 0;
  gint* strokes = gimp_vectors_get_strokes(vectors, &strokeCount);
  for (gint s = 0; s < strokeCount; ++s) {
    gint count = 0;
    gdouble* points = nullptr;
    gboolean closed = FALSE;
    // Strokes of another type add no marks, but their point array, if one was returned, is still
    // freed below.
    if (gimp_vectors_stroke_get_points(vectors, strokes[s], &count, &points, &closed) ==
        GIMP_VECTORS_STROKE_TYPE_BEZIER) {
      // Bezier strokes list handle, anchor, handle: x and y of the anchor are items 2 and 3 of every 6.
      for (gint i = 0; i + 5 < count; i += 6) marks.push_back({points[i + 2], points[i + 3], true});
    }
    g_free(points);
  }
  g_free(strokes);
  if (!marks.empty()) {
    // The name is a copy owned by the caller, hence the g_free after it has gone into the text.
    gchar* name = gimp_item_get_name(vectors);
    *source = std::string("the anchors of the path \"") + (name ? name : "") + "\"";
    g_free(name);
  }
  return marks;
}

// The centre of every separate piece of the selection.
std::vector<Mark> SelectionMarks(gint32 image, std::string* source) {
  std::vector<Mark> marks;
  gboolean nonEmpty = FALSE;
  gint x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  // The bounds are in image coordinates with x2 and y2 exclusive, so x1 100 and x2 120 mean a mask
  // 20 pixels wide.
  if (!gimp_selection_bounds(image, &nonEmpty, &x1, &y1, &x2, &y2) || !nonEmpty) return marks;
  const gint width = x2 - x1, height = y2 - y1;
  std::vector<uint8_t> mask(static_cast<size_t>(width) * static_cast<size_t>(height));
  GeglBuffer* buffer = gimp_drawable_get_buffer(gimp_image_get_selection(image));
  GeglRectangle area = {x1, y1, width, height};
  // Reads the selection as one byte per pixel, 0 for unselected up to 255 for fully selected. The
  // automatic row stride packs the rows without padding, which matches a mask of exactly width *
  // height bytes.
  gegl_buffer_get(buffer, &area, 1.0, babl_format("Y u8"), mask.data(), GEGL_AUTO_ROWSTRIDE, GEGL_ABYSS_NONE);
  g_object_unref(buffer);
  // Blob centres count from the corner of the bounding box, so the box's origin is added back:
  // column 9 in a box starting at x 100 becomes image x 109.
  for (const redeye::hosts::BlobCentre& blob : redeye::hosts::SelectionBlobCentres(mask, width, height))
    marks.push_back({x1 + blob.column, y1 + blob.row, true});
  *source = "the centres of the " + std::to_string(marks.size()) + " selected area" + (marks.size() == 1 ? "" : "s");
  return marks;
}

// The parameter text a previous run stored on the image, if any.
std::optional<std::string> StoredEdit(gint32 image) {
  // Returns a copy that must be freed, or null when no earlier run left its text on the image.
  GimpParasite* parasite = gimp_image_get_parasite(image, kParasite);
  if (!parasite) return std::nullopt;
  // Built from the recorded size, not by searching for a terminator. Correct stores the
  // terminating zero as part of the data, and the loop below strips it again.
  std::string text(static_cast<const char*>(gimp_parasite_data(parasite)), gimp_parasite_data_size(parasite));
  gimp_parasite_free(parasite);
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

// The stored edit's points as marks (fractions of the drawable it ran on).
std::vector<Mark> StoredMarks(const std::string& text, gint32 drawable, std::string* source) {
  std::vector<redeye::EyePoint> points;
  std::vector<Mark> marks;
  // Text that cannot be read as parameters yields no marks, just as if nothing had been stored.
  if (!redeye::tool::ReadParamTextAsFilter(text, &points)) return marks;
  // Fractions are scaled by the current layer's size and moved by its offset to get image
  // coordinates: 0.25 across a 1000-pixel layer at offset 30 gives 250, then x 280. Correct takes
  // the offset off again.
  gint offsetX = 0, offsetY = 0;
  gimp_drawable_offsets(drawable, &offsetX, &offsetY);
  const double width = gimp_drawable_width(drawable), height = gimp_drawable_height(drawable);
  for (const redeye::EyePoint& point : points)
    marks.push_back({offsetX + std::floor(point.x * width), offsetY + std::floor(point.y * height), true});
  if (!marks.empty()) *source = "the edit stored with the image by an earlier run";
  return marks;
}

// --- The dialog -------------------------------------------------------------

enum { kColumnUse, kColumnIndex, kColumnX, kColumnY, kColumnCount };

// Keeps the caller's marks in step with the tick boxes. The path of a flat list is just the row
// number as text, so "2" means the third mark; an index past the end is ignored.
void ToggleMark(GtkCellRendererToggle*, gchar* path, gpointer data) {
  auto* marks = static_cast<std::vector<Mark>*>(data);
  size_t index = static_cast<size_t>(atoi(path));
  if (index < marks->size()) (*marks)[index].use = !(*marks)[index].use;
}

// A toggle renderer draws the tick and reports clicks but does not change the model, so the shown
// state has to be flipped here.
void ToggleCell(GtkCellRendererToggle* cell, gchar* path, gpointer model) {
  GtkTreeIter iter;
  if (!gtk_tree_model_get_iter_from_string(GTK_TREE_MODEL(model), &iter, path)) return;
  gtk_list_store_set(GTK_LIST_STORE(model), &iter, kColumnUse, !gtk_cell_renderer_toggle_get_active(cell), -1);
}

// Shows the marks and options and blocks until the user answers; true means OK. Unticking changes
// `use` in the caller's marks at once, and `settings` is written back on Cancel too, but Run then
// returns without storing it.
bool RunDialog(std::vector<Mark>* marks, const std::string& source, const std::optional<std::string>& stored,
               Settings* settings) {
  // Initializes GTK for the plug-in, so it has to come before the first widget is made.
  gimp_ui_init("redeye-from-marks", FALSE);
  GtkWidget* dialog = gimp_dialog_new("Red Eye from Marks", "redeye-from-marks", nullptr, GtkDialogFlags(0),
                                      gimp_standard_help_func, kProcedure, "_Cancel", GTK_RESPONSE_CANCEL,
                                      "_OK", GTK_RESPONSE_OK, nullptr);
  // Gives the button order for desktops that place OK before Cancel.
  gtk_dialog_set_alternative_button_order(GTK_DIALOG(dialog), GTK_RESPONSE_OK, GTK_RESPONSE_CANCEL, -1);
  gimp_window_set_transient(GTK_WINDOW(dialog));

  GtkWidget* box = gtk_vbox_new(FALSE, 8);
  gtk_container_set_border_width(GTK_CONTAINER(box), 12);
  gtk_box_pack_start(GTK_BOX(gtk_dialog_get_content_area(GTK_DIALOG(dialog))), box, TRUE, TRUE, 0);

  std::string heading = std::to_string(marks->size()) + " mark" + (marks->size() == 1 ? "" : "s") + " from " + source +
                        " (untick one to leave it out):";
  GtkWidget* label = gtk_label_new(heading.c_str());
  gtk_misc_set_alignment(GTK_MISC(label), 0.0, 0.5);
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_box_pack_start(GTK_BOX(box), label, FALSE, FALSE, 0);

  // The column types must follow the order of the kColumn enum, because gtk_list_store_set and the
  // view address the columns by those numbers.
  GtkListStore* store = gtk_list_store_new(kColumnCount, G_TYPE_BOOLEAN, G_TYPE_INT, G_TYPE_STRING, G_TYPE_STRING);
  for (size_t i = 0; i < marks->size(); ++i) {
    GtkTreeIter iter;
    gtk_list_store_append(store, &iter);
    const std::string x = FixedText((*marks)[i].x, 1), y = FixedText((*marks)[i].y, 1);
    // The store copies the strings, so the local texts may go out of scope. Every row starts
    // ticked, which matches the marks as PathMarks, SelectionMarks and StoredMarks make them.
    gtk_list_store_set(store, &iter, kColumnUse, TRUE, kColumnIndex, static_cast<gint>(i + 1), kColumnX, x.c_str(),
                       kColumnY, y.c_str(), -1);
  }
  GtkWidget* view = gtk_tree_view_new_with_model(GTK_TREE_MODEL(store));
  GtkCellRenderer* toggle = gtk_cell_renderer_toggle_new();
  // One click runs both handlers: this one flips the visible tick, the next one the mark itself.
  // Both only invert, so tick and mark agree as long as they start equal and both stay connected.
  g_signal_connect(toggle, "toggled", G_CALLBACK(ToggleCell), store);
  g_signal_connect(toggle, "toggled", G_CALLBACK(ToggleMark), marks);
  gtk_tree_view_insert_column_with_attributes(GTK_TREE_VIEW(view), -1, "Use", toggle, "active", kColumnUse, nullptr);
  // Titles start at the second column, hence the column - 1 below: kColumnIndex is 1 and takes
  // "Eye".
  const char* titles[] = {"Eye", "X", "Y"};
  for (int column = kColumnIndex; column < kColumnCount; ++column)
    gtk_tree_view_insert_column_with_attributes(GTK_TREE_VIEW(view), -1, titles[column - 1],
                                                gtk_cell_renderer_text_new(), "text", column, nullptr);
  GtkWidget* scrolled = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scrolled), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
  gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scrolled), GTK_SHADOW_IN);
  gtk_widget_set_size_request(scrolled, 300, 150);
  gtk_container_add(GTK_CONTAINER(scrolled), view);
  gtk_box_pack_start(GTK_BOX(box), scrolled, TRUE, TRUE, 0);

  GtkWidget* snap = gtk_check_button_new_with_mnemonic("_Snap each mark to the red pupil near it");
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(snap), settings->snap);
  gtk_box_pack_start(GTK_BOX(box), snap, FALSE, FALSE, 0);

  GtkWidget* table = gtk_table_new(1, 3, FALSE);
  gtk_table_set_col_spacings(GTK_TABLE(table), 6);
  gtk_box_pack_start(GTK_BOX(box), table, FALSE, FALSE, 0);
  // Returns the adjustment behind the slider and spin button. It runs from 0 to 100 in steps of 1,
  // the same range that Run demands of scripts.
  GtkObject* darken = gimp_scale_entry_new(GTK_TABLE(table), 0, 0, "_Darken pupils:", 150, 0, settings->darken, 0,
                                           100, 1, 10, 0, TRUE, 0, 0,
                                           "How much darker than grey the corrected pupils become", nullptr);

  if (stored) {
    std::string text = "Stored edit: " + *stored;
    GtkWidget* storedLabel = gtk_label_new(text.c_str());
    gtk_misc_set_alignment(GTK_MISC(storedLabel), 0.0, 0.5);
    // Selectable, so the user can copy the text; the ellipsis below keeps a long one from widening
    // the dialog.
    gtk_label_set_selectable(GTK_LABEL(storedLabel), TRUE);
    gtk_label_set_ellipsize(GTK_LABEL(storedLabel), PANGO_ELLIPSIZE_END);
    gtk_box_pack_start(GTK_BOX(box), storedLabel, FALSE, FALSE, 0);
  }

  gtk_widget_show_all(dialog);
  const bool accepted = gimp_dialog_run(GIMP_DIALOG(dialog)) == GTK_RESPONSE_OK;
  // The widgets are read after the dialog has answered but before it is destroyed, since
  // destroying it takes the check button and slider along.
  settings->snap = gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(snap));
  settings->darken = static_cast<gint32>(std::lround(gtk_adjustment_get_value(GTK_ADJUSTMENT(darken))));
  gtk_widget_destroy(dialog);
  // Drops the reference from creating the store. The view held one of its own, so the store stayed
  // alive as long as the dialog did.
  g_object_unref(store);
  return accepted;
}

// --- The run ----------------------------------------------------------------

struct Outcome {
  // The defaults describe a failure, so an early return from Correct needs to fill in just the
  // report and, where the caller's input is at fault, the status.
  GimpPDBStatusType status = GIMP_PDB_EXECUTION_ERROR;
  gint32 code = 2;  // as `redeye fix` exits: 0 every eye corrected, 1 some eye left red, 2 nothing done
  std::string report;
  // Stays empty unless the edit succeeded.
  std::string paramText;
};

std::string EyeLine(const EyeResult& eye, gint offsetX, gint offsetY) {
  // The mark text is already in image coordinates, while the edit's column and row are relative to
  // the layer. The offsets are therefore added to the snapped position alone, so both positions in
  // the line can be compared.
  std::string line = "eye " + std::to_string(eye.index) + " at " + eye.markText + ": " +
                     redeye::tool::StatusName(eye.status);
  if (eye.moved)
    line += " (snapped to " + std::to_string(eye.column + offsetX) + "," + std::to_string(eye.row + offsetY) + ")";
  if (eye.duplicate) line += " (the same pupil as an earlier mark)";
  if (!eye.reason.empty()) line += " - " + eye.reason;
  // Advice goes on indented lines of its own, so a report can hold more than one line for an eye.
  for (const std::string& advice : eye.advice) line += "\n    " + advice;
  return line;
}

// Writes the changed rectangles through the shadow buffer so GIMP keeps one
// undo step for them; a rectangle selection bounds the merge to what changed,
// and the user's selection is put back afterwards (all inside the caller's group).
void WriteBack(gint32 image, gint32 drawable, const redeye::hosts::InterleavedPicture& picture,
               const std::vector<uint8_t>& corrected, const std::vector<::host::RECT>& changed,
               const Babl* format) {
  // Starts inside out, so the first rectangle sets all four edges and an empty list ends in the
  // early return below. Rectangles 10..20 and 40..50 across give 10..50: one area covering both
  // and the gap between them.
  int32_t left = picture.width, top = picture.height, right = 0, bottom = 0;
  for (const ::host::RECT& rect : changed) {
    left = std::min<int32_t>(left, rect.left);
    top = std::min<int32_t>(top, rect.top);
    right = std::max<int32_t>(right, rect.right);
    bottom = std::max<int32_t>(bottom, rect.bottom);
  }
  // Clamping to the layer keeps the read from `corrected` and the write to the shadow buffer
  // within bounds.
  left = std::max(left, 0), top = std::max(top, 0);
  right = std::min(right, picture.width), bottom = std::min(bottom, picture.height);
  if (left >= right || top >= bottom) return;

  gint offsetX = 0, offsetY = 0;
  // Selections are in image coordinates and the buffers in layer coordinates, so the offset is
  // added for the selection alone.
  gimp_drawable_offsets(drawable, &offsetX, &offsetY);
  gboolean hadSelection = FALSE;
  gint x1, y1, x2, y2;
  gimp_selection_bounds(image, &hadSelection, &x1, &y1, &x2, &y2);
  // The selection is saved as a temporary channel; -1 records that there was none. Without this
  // step the rectangle selected next would replace the user's selection for good.
  gint32 saved = hadSelection ? gimp_selection_save(image) : -1;
  // Merging the shadow applies it within the current selection. The shadow is filled only inside
  // this rectangle, so the selection must be no larger when the merge runs.
  gimp_image_select_rectangle(image, GIMP_CHANNEL_OP_REPLACE, left + offsetX, top + offsetY, right - left,
                              bottom - top);

  GeglBuffer* shadow = gimp_drawable_get_shadow_buffer(drawable);
  GeglRectangle area = {left, top, right - left, bottom - top};
  // Address of the area's first pixel in the full picture. With 300-byte rows of 3 channels, top 2
  // and left 10 give 600 + 30 = 630. Passing rowBytes as the stride then steps from one picture
  // row to the next.
  const size_t offset = static_cast<size_t>(top) * picture.rowBytes + static_cast<size_t>(left) * picture.channels;
  gegl_buffer_set(shadow, &area, 0, format, corrected.data() + offset, static_cast<gint>(picture.rowBytes));
  // The pixels must have reached GIMP before it is asked to merge them, hence the flush and
  // release ahead of the merge.
  gegl_buffer_flush(shadow);
  g_object_unref(shadow);
  gimp_drawable_merge_shadow(drawable, TRUE);
  gimp_drawable_update(drawable, left, top, right - left, bottom - top);

  if (saved >= 0) {
    gimp_image_select_item(image, GIMP_CHANNEL_OP_REPLACE, saved);
    // The temporary channel has served its purpose; left in place, it would appear among the
    // image's channels.
    gimp_image_remove_channel(image, saved);
  } else {
    gimp_selection_none(image);
  }
}

Outcome Correct(gint32 image, gint32 drawable, const std::vector<Mark>& marks, const Settings& settings,
                CreateInstanceFunction createInstance) {
  Outcome outcome;
  const gint width = gimp_drawable_width(drawable), height = gimp_drawable_height(drawable);
  gint offsetX = 0, offsetY = 0;
  gimp_drawable_offsets(drawable, &offsetX, &offsetY);

  EditRequest request;
  // The dialog and scripts say "snap", the edit says "exact": the one is the opposite of the
  // other.
  request.exact = !settings.snap;
  request.darken = settings.darken;
  request.createInstance = createInstance;
  for (size_t i = 0; i < marks.size(); ++i) {
    const Mark& mark = marks[i];
    // From image to layer coordinates: x 262 in a layer at offset 10 is column 252.
    const double column = mark.x - offsetX, row = mark.y - offsetY;
    // Written as a negated "inside" test so that a NaN coordinate, for which every comparison is
    // false, is refused as well. One bad mark stops the whole run before the image is touched.
    if (!(column >= 0 && column < width && row >= 0 && row < height)) {
      outcome.report = "Red Eye from Marks: mark " + std::to_string(i + 1) + " at " + MarkText(mark) +
                       " lies outside the layer (" + std::to_string(offsetX) + "," + std::to_string(offsetY) +
                       " to " + std::to_string(offsetX + width - 1) + "," + std::to_string(offsetY + height - 1) +
                       "). Nothing was changed; move or remove the mark.";
      outcome.status = GIMP_PDB_CALLING_ERROR;
      return outcome;
    }
    request.marks.push_back({column, row, MarkText(mark)});
  }

  redeye::hosts::InterleavedPicture picture;
  picture.width = width;
  picture.height = height;
  picture.channels = gimp_drawable_has_alpha(drawable) ? 4 : 3;
  // Rows without padding, as GEGL_AUTO_ROWSTRIDE delivers them below: 100 RGBA pixels take 400
  // bytes.
  picture.rowBytes = static_cast<size_t>(width) * static_cast<size_t>(picture.channels);
  // The primes denote gamma-encoded values. That is the encoding of the 8-bit precision Run
  // insists on, so the bytes pass through without a change of tone.
  const Babl* format = babl_format(picture.channels == 4 ? "R'G'B'A u8" : "R'G'B' u8");
  std::vector<uint8_t> pixels(picture.rowBytes * static_cast<size_t>(height));
  GeglBuffer* buffer = gimp_drawable_get_buffer(drawable);
  GeglRectangle whole = {0, 0, width, height};
  gegl_buffer_get(buffer, &whole, 1.0, format, pixels.data(), GEGL_AUTO_ROWSTRIDE, GEGL_ABYSS_NONE);
  g_object_unref(buffer);
  picture.pixels = pixels.data();

  EditResult result;
  try {
    // The edit works on this copy and the image is not modified inside the try block, which is
    // what lets both handlers report that nothing was changed.
    std::vector<uint8_t> packed = redeye::hosts::ToPackedDib(picture);
    result = redeye::tool::RunEdit({width, height, packed.data()}, request);
  } catch (const std::bad_alloc&) {
    outcome.report = "Red Eye from Marks: out of memory. Nothing was changed.";
    return outcome;
  } catch (const std::exception& error) {
    outcome.report = std::string("Red Eye from Marks: ") + error.what() + " Nothing was changed.";
    // An EditError counts as a mistake in the call; other exceptions count as a failure of the
    // run.
    outcome.status = dynamic_cast<const redeye::tool::EditError*>(&error) ? GIMP_PDB_CALLING_ERROR
                                                                          : GIMP_PDB_EXECUTION_ERROR;
    return outcome;
  }

  // Starts as a copy of the original pixels because FromPackedDib writes red, green and blue only:
  // alpha has to be there already.
  std::vector<uint8_t> corrected = pixels;
  redeye::hosts::FromPackedDib(result.pixels, picture, corrected.data());
  outcome.paramText = result.paramText;
  // Pixels and parasite become a single undo step. The group must be closed again, so no path
  // between start and end may return.
  gimp_image_undo_group_start(image);
  if (!result.changed.empty()) WriteBack(image, drawable, picture, corrected, result.changed, format);
  // The size includes the terminating zero. The parasite is attached even when no pixel changed,
  // is saved with the image, and goes away again when the step is undone.
  GimpParasite* parasite = gimp_parasite_new(kParasite, GIMP_PARASITE_PERSISTENT | GIMP_PARASITE_UNDOABLE,
                                             result.paramText.size() + 1, result.paramText.c_str());
  gimp_image_attach_parasite(image, parasite);
  gimp_parasite_free(parasite);
  gimp_image_undo_group_end(image);

  outcome.status = GIMP_PDB_SUCCESS;
  // The code is 0 only when the overall status is Corrected. Any other status gives 1, although
  // the procedure itself still counts as successful.
  outcome.code = result.status == EyeStatus::Corrected ? 0 : 1;
  outcome.report = "Red Eye from Marks: " + std::string(redeye::tool::StatusName(result.status)) + "\n";
  for (const EyeResult& eye : result.eyes) outcome.report += EyeLine(eye, offsetX, offsetY) + "\n";
  for (const std::string& note : result.notes) outcome.report += "note: " + note + "\n";
  outcome.report += "parameter text (stored with the image): " + result.paramText;
  return outcome;
}

// Registers the procedure with GIMP. The order of both tables is a contract with Run, which reads
// the arguments and fills the results by index.
void Query() {
  // Seven entries, the number Run requires of a script. Run takes the coordinates count from index
  // 3 and the array itself from index 4.
  static const GimpParamDef arguments[] = {
      {GIMP_PDB_INT32, const_cast<gchar*>("run-mode"), const_cast<gchar*>("The run mode { RUN-INTERACTIVE (0), RUN-NONINTERACTIVE (1), RUN-WITH-LAST-VALS (2) }")},
      {GIMP_PDB_IMAGE, const_cast<gchar*>("image"), const_cast<gchar*>("Input image")},
      {GIMP_PDB_DRAWABLE, const_cast<gchar*>("drawable"), const_cast<gchar*>("Input drawable (RGB or RGBA, 8-bit)")},
      {GIMP_PDB_INT32, const_cast<gchar*>("num-coordinates"), const_cast<gchar*>("Number of coordinates: twice the number of marks (0: marks from the active path or the selection)")},
      {GIMP_PDB_FLOATARRAY, const_cast<gchar*>("coordinates"), const_cast<gchar*>("The marks as x1 y1 x2 y2 ..., image coordinates of the pupils")},
      {GIMP_PDB_INT32, const_cast<gchar*>("snap"), const_cast<gchar*>("Snap each mark to the red pupil near it (TRUE or FALSE)")},
      {GIMP_PDB_INT32, const_cast<gchar*>("darken"), const_cast<gchar*>("Darken the corrected pupils, 0 to 100")},
  };
  // The status that GIMP expects in front is not listed here, so these three are values 1 to 3 in
  // Run.
  static const GimpParamDef results[] = {
      {GIMP_PDB_INT32, const_cast<gchar*>("status-code"), const_cast<gchar*>("0 every eye corrected, 1 some eye left red (as redeye fix exits)")},
      {GIMP_PDB_STRING, const_cast<gchar*>("report"), const_cast<gchar*>("One line per eye")},
      {GIMP_PDB_STRING, const_cast<gchar*>("params"), const_cast<gchar*>("The parameter text that replays the edit")},
  };
  gimp_install_procedure(
      kProcedure, "Corrects red eyes at marked pupils",
      "Mark each red pupil with the Paths tool (every anchor of the active path is a mark) or draw an ellipse "
      "selection around it (every separate selected area's centre is a mark), then run this filter. Each mark is "
      "snapped to the red pupil near it unless snapping is off; the status of every eye is shown in the message "
      "area, and the edit's parameter text is stored with the image (parasite \"redeye-params\").",
      "redeye developers", "redeye developers", "2026", "Red Eye from _Marks...", "RGB*", GIMP_PLUGIN,
      G_N_ELEMENTS(arguments), G_N_ELEMENTS(results), arguments, results);
  gimp_plugin_menu_register(kProcedure, "<Image>/Filters/Enhance");
}

// Handles one call: settings and marks are gathered, the picture is checked, the dialog is shown
// if interactive, then the module is loaded and Correct does the edit. Every refusal before
// Correct leaves the image as it was.
void Run(const gchar*, gint argumentCount, const GimpParam* arguments, gint* resultCount, GimpParam** results) {
  // Static, as are the strings below, because GIMP reads the results after Run has returned.
  static GimpParam values[4];
  static std::string report, paramText;
  *resultCount = 1;
  *results = values;
  values[0].type = GIMP_PDB_STATUS;
  // Preset to an error, so the early return below already reports one.
  values[0].data.d_status = GIMP_PDB_CALLING_ERROR;
  // Image and drawable are read from the first three arguments for every run mode.
  if (argumentCount < 3) return;

  // GEGL must be initialized before the buffer calls in SelectionMarks and Correct.
  gegl_init(nullptr, nullptr);
  const auto runMode = static_cast<GimpRunMode>(arguments[0].data.d_int32);
  const gint32 image = arguments[1].data.d_image;
  const gint32 drawable = arguments[2].data.d_drawable;
  const bool interactive = runMode == GIMP_RUN_INTERACTIVE;
  // Shows the message and sets the status; the result count stays at 1, so the caller gets the
  // status alone.
  auto refuse = [&](const std::string& message, GimpPDBStatusType status) {
    gimp_message(message.c_str());
    report = message;
    values[0].data.d_status = status;
  };

  Settings settings;
  // Overwrites the defaults with the last stored settings; when nothing is stored yet, the
  // defaults stand. Scripts replace both values below.
  gimp_get_data(kProcedure, &settings);
  std::vector<Mark> marks;
  if (runMode == GIMP_RUN_NONINTERACTIVE) {
    if (argumentCount != 7) return refuse("Red Eye from Marks: expected 7 arguments.", GIMP_PDB_CALLING_ERROR);
    const gint32 count = arguments[3].data.d_int32;
    const gdouble* coordinates = arguments[4].data.d_floatarray;
    // A null array is accepted with a count of 0, which leaves the marks empty and so falls
    // through to the path or selection.
    if (count < 0 || count % 2 != 0 || (count > 0 && !coordinates))
      return refuse("Red Eye from Marks: num-coordinates must be twice the number of marks.", GIMP_PDB_CALLING_ERROR);
    // Coordinates come in pairs: 262 212 378 212 gives two marks, at 262,212 and 378,212.
    for (gint32 i = 0; i < count; i += 2) marks.push_back({coordinates[i], coordinates[i + 1], true});
    settings.snap = arguments[5].data.d_int32 != 0;
    settings.darken = arguments[6].data.d_int32;
    if (settings.darken < 0 || settings.darken > 100)
      return refuse("Red Eye from Marks: darken " + std::to_string(settings.darken) + " is out of range; give 0 to "
                    "100. Nothing was changed.", GIMP_PDB_CALLING_ERROR);
  }

  if (!gimp_drawable_is_rgb(drawable))
    return refuse("Red Eye from Marks works on RGB pictures; this layer is greyscale or indexed. Convert it with "
                  "Image > Mode > RGB first. Nothing was changed.", GIMP_PDB_CALLING_ERROR);
  if (gimp_image_get_precision(image) != GIMP_PRECISION_U8_GAMMA)
    return refuse("Red Eye from Marks works on 8-bit pictures; convert this one with Image > Precision > 8 bit "
                  "integer (perceptual gamma) first. Nothing was changed.", GIMP_PDB_CALLING_ERROR);

  std::string source = "the script";
  const std::optional<std::string> stored = StoredEdit(image);
  // Each source is tried only while there are still no marks, so an active path with anchors wins
  // over a selection. Marks given by a script suppress both.
  if (marks.empty()) marks = PathMarks(image, &source);
  if (marks.empty()) marks = SelectionMarks(image, &source);
  // Stored marks are offered only where the dialog lets the user see them first; a script or a
  // repeat with the last values is refused instead of silently replaying an old edit.
  if (marks.empty() && interactive && stored) marks = StoredMarks(*stored, drawable, &source);
  if (marks.empty())
    return refuse("Red Eye from Marks: no marks. Click each red pupil with the Paths tool, or draw an ellipse "
                  "selection around each, then run the filter again. Nothing was changed.", GIMP_PDB_CALLING_ERROR);

  if (interactive) {
    if (!RunDialog(&marks, source, stored, &settings)) {
      // Cancelling is the user's own choice, so the status is set without a message.
      values[0].data.d_status = GIMP_PDB_CANCEL;
      return;
    }
    // Correct does not look at `use`, so unticked marks have to be gone before it is called.
    marks.erase(std::remove_if(marks.begin(), marks.end(), [](const Mark& mark) { return !mark.use; }), marks.end());
    if (marks.empty())
      return refuse("Red Eye from Marks: every mark was left out. Nothing was changed.", GIMP_PDB_CANCEL);
  }

  std::string problem;
  // Loaded only once there are marks to work on, so a missing module is not reported ahead of a
  // problem with the picture or the marks.
  CreateInstanceFunction createInstance = LoadModule(&problem);
  if (!createInstance) return refuse(problem, GIMP_PDB_EXECUTION_ERROR);

  gimp_progress_init("Correcting red eyes");
  Outcome outcome = Correct(image, drawable, marks, settings, createInstance);
  gimp_progress_end();
  gimp_message(outcome.report.c_str());
  gimp_displays_flush();  // no-op without displays (batch mode)
  // Scripts do not store their settings, so a batch run leaves the values the dialog will show
  // next untouched. A failed run stores nothing either.
  if (outcome.status == GIMP_PDB_SUCCESS && runMode != GIMP_RUN_NONINTERACTIVE)
    gimp_set_data(kProcedure, &settings, sizeof settings);

  // Copied into the static strings because `outcome` ends with this call while the result pointers
  // below must outlive it.
  report = outcome.report;
  paramText = outcome.paramText;
  values[0].data.d_status = outcome.status;
  // After a failure the report has been shown as a message, and only the status goes back to the
  // caller.
  if (outcome.status != GIMP_PDB_SUCCESS) return;
  *resultCount = 4;
  values[1].type = GIMP_PDB_INT32;
  values[1].data.d_int32 = outcome.code;
  values[2].type = GIMP_PDB_STRING;
  // The cast is needed because the field is a non-const pointer. It stays valid until `report` is
  // next assigned, so nothing may change the string after this point.
  values[2].data.d_string = const_cast<gchar*>(report.c_str());
  values[3].type = GIMP_PDB_STRING;
  values[3].data.d_string = const_cast<gchar*>(paramText.c_str());
}

}  // namespace

// The two nulls are the optional init and quit hooks. GIMP calls Query to learn what the plug-in
// offers and Run to execute it.
const GimpPlugInInfo PLUG_IN_INFO = {nullptr, nullptr, Query, Run};

// Expands to the program's entry point, which refers to PLUG_IN_INFO by that exact name.
MAIN()
