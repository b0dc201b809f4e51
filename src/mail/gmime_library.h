// GMime (with GLib and GObject beneath it) for reading and building messages, mapped on the first message read:
// the browser host starts without GLib.
#pragma once

#include <gmime/gmime.h>

#include <memory>
#include <string>

#include "base/base.h"

namespace velquin::mail {

// A table of function pointers whose types come from the GMime headers. decltype does not evaluate
// its operand, so naming a function here creates no link-time need for the library. Members keep
// the C names, so a call reads gm().name(...). A new function needs two edits: a member here and a
// bind in load_gmime_library.
struct GmimeApi {
  decltype(&::g_mime_init) g_mime_init;
  decltype(&::g_mime_stream_mem_new) g_mime_stream_mem_new;
  decltype(&::g_mime_stream_mem_new_with_buffer) g_mime_stream_mem_new_with_buffer;
  decltype(&::g_mime_stream_mem_get_byte_array) g_mime_stream_mem_get_byte_array;
  decltype(&::g_mime_stream_reset) g_mime_stream_reset;
  decltype(&::g_mime_stream_write_to_stream) g_mime_stream_write_to_stream;
  decltype(&::g_mime_parser_new_with_stream) g_mime_parser_new_with_stream;
  decltype(&::g_mime_parser_construct_message) g_mime_parser_construct_message;
  decltype(&::g_mime_message_get_mime_part) g_mime_message_get_mime_part;
  decltype(&::g_mime_object_get_header_list) g_mime_object_get_header_list;
  decltype(&::g_mime_object_get_header) g_mime_object_get_header;
  decltype(&::g_mime_object_get_content_type) g_mime_object_get_content_type;
  decltype(&::g_mime_object_get_content_disposition) g_mime_object_get_content_disposition;
  decltype(&::g_mime_object_write_to_stream) g_mime_object_write_to_stream;
  decltype(&::g_mime_header_list_get_count) g_mime_header_list_get_count;
  decltype(&::g_mime_header_list_get_header_at) g_mime_header_list_get_header_at;
  decltype(&::g_mime_header_get_name) g_mime_header_get_name;
  decltype(&::g_mime_header_get_raw_value) g_mime_header_get_raw_value;
  decltype(&::g_mime_content_type_get_media_type) g_mime_content_type_get_media_type;
  decltype(&::g_mime_content_type_get_media_subtype) g_mime_content_type_get_media_subtype;
  decltype(&::g_mime_content_type_get_parameter) g_mime_content_type_get_parameter;
  decltype(&::g_mime_content_disposition_get_disposition) g_mime_content_disposition_get_disposition;
  decltype(&::g_mime_content_disposition_get_parameter) g_mime_content_disposition_get_parameter;
  decltype(&::g_mime_multipart_get_count) g_mime_multipart_get_count;
  decltype(&::g_mime_multipart_get_part) g_mime_multipart_get_part;
  decltype(&::g_mime_message_part_get_message) g_mime_message_part_get_message;
  decltype(&::g_mime_part_get_content) g_mime_part_get_content;
  decltype(&::g_mime_part_get_content_encoding) g_mime_part_get_content_encoding;
  decltype(&::g_mime_data_wrapper_get_stream) g_mime_data_wrapper_get_stream;
  decltype(&::g_mime_data_wrapper_write_to_stream) g_mime_data_wrapper_write_to_stream;
  decltype(&::g_mime_text_part_get_text) g_mime_text_part_get_text;
  decltype(&::g_mime_utils_header_decode_text) g_mime_utils_header_decode_text;
  decltype(&::g_mime_utils_header_decode_date) g_mime_utils_header_decode_date;
  decltype(&::g_mime_utils_decode_message_id) g_mime_utils_decode_message_id;
  decltype(&::internet_address_list_parse) internet_address_list_parse;
  decltype(&::internet_address_list_length) internet_address_list_length;
  decltype(&::internet_address_list_get_address) internet_address_list_get_address;
  decltype(&::internet_address_get_name) internet_address_get_name;
  decltype(&::internet_address_mailbox_get_addr) internet_address_mailbox_get_addr;
  decltype(&::internet_address_group_get_members) internet_address_group_get_members;
  // These return GType values to pass to g_type_check_instance_is_a. Test an object this way
  // before casting it to a subtype, since reinterpret_cast checks nothing.
  decltype(&::g_mime_multipart_get_type) g_mime_multipart_get_type;
  decltype(&::g_mime_message_part_get_type) g_mime_message_part_get_type;
  decltype(&::g_mime_part_get_type) g_mime_part_get_type;
  decltype(&::g_mime_text_part_get_type) g_mime_text_part_get_type;
  decltype(&::internet_address_group_get_type) internet_address_group_get_type;
  decltype(&::internet_address_mailbox_get_type) internet_address_mailbox_get_type;
  // Drops one reference to a GObject. GUnref calls it, so code that holds its objects in GPtr has
  // no need to.
  decltype(&::g_object_unref) g_object_unref;
  // Memory that GLib allocated for the caller, such as returned strings, must go back through this
  // and not through delete.
  decltype(&::g_free) g_free;
  decltype(&::g_type_check_instance_is_a) g_type_check_instance_is_a;
  decltype(&::g_date_time_to_unix) g_date_time_to_unix;
  // GDateTime has its own reference count and is not a GObject, so it must be released with this
  // function and never held in a GPtr.
  decltype(&::g_date_time_unref) g_date_time_unref;
  decltype(&::g_mime_message_new) g_mime_message_new;
  decltype(&::g_mime_message_add_mailbox) g_mime_message_add_mailbox;
  decltype(&::g_mime_message_set_subject) g_mime_message_set_subject;
  decltype(&::g_mime_message_set_message_id) g_mime_message_set_message_id;
  decltype(&::g_mime_message_set_date) g_mime_message_set_date;
  decltype(&::g_mime_message_set_mime_part) g_mime_message_set_mime_part;
  decltype(&::g_mime_object_set_header) g_mime_object_set_header;
  decltype(&::g_mime_text_part_new_with_subtype) g_mime_text_part_new_with_subtype;
  decltype(&::g_mime_text_part_set_text) g_mime_text_part_set_text;
  decltype(&::g_mime_text_part_set_charset) g_mime_text_part_set_charset;
  decltype(&::g_mime_part_get_best_content_encoding) g_mime_part_get_best_content_encoding;
  decltype(&::g_mime_part_set_content_encoding) g_mime_part_set_content_encoding;
  decltype(&::g_mime_format_options_new) g_mime_format_options_new;
  decltype(&::g_mime_format_options_set_newline_format) g_mime_format_options_set_newline_format;
  // Format options are a plain allocated structure, so they too need their own release function
  // instead of g_object_unref.
  decltype(&::g_mime_format_options_free) g_mime_format_options_free;
  decltype(&::g_date_time_new_now_local) g_date_time_new_now_local;
};

// Loaded and initialised once; the error says which library or function is missing.
const Result<GmimeApi>& gmime_library();

// Only reached once gmime_library() has succeeded.
inline const GmimeApi& gm() { return *gmime_library(); }

// Deleter for GObject-based types. It gives up one reference, so the object survives if something
// else, such as a message holding its body part, still has its own.
template <class T>
struct GUnref {
  void operator()(T* p) const {
    if (p) gm().g_object_unref(p);
  }
};
// Use it only for references the caller owns, such as the result of a `_new` function. A borrowed
// pointer, such as one from internet_address_list_get_address, would be released once too often.
template <class T>
using GPtr = std::unique_ptr<T, GUnref<T>>;

// The bytes written to a memory stream by `write`.
template <class Write>
std::string to_bytes(Write write) {
  // The stream created here owns its byte array and frees it when `mem` is destroyed at the end of
  // the function.
  GPtr<GMimeStream> mem(gm().g_mime_stream_mem_new());
  write(mem.get());
  // The array is borrowed from the stream, not a copy, so it must be read before `mem` goes away
  // and must not be freed here.
  GByteArray* bytes = gm().g_mime_stream_mem_get_byte_array(reinterpret_cast<GMimeStreamMem*>(mem.get()));
  if (!bytes) return {};
  // Copies by explicit length, so NUL bytes within the data survive. A stream nothing was written
  // to gives an empty string, which compose_message treats as failure.
  return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

}  // namespace velquin::mail
