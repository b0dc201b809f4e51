/*
 * Maps the GMime shared library at run time and fills one table with the function pointers that
 * the mail code calls. The first call of gmime_library() opens the library, binds each name,
 * initialises GMime and keeps the outcome; later calls return that same result. One missing
 * function fails the whole load, so callers see either a complete table or an error. They must
 * check the result before using gm(), which reads the table without a check of its own.
 */
#include "mail/gmime_library.h"

#include "sonames.h"

namespace velquin::mail {

namespace {

// Runs once, from the static in gmime_library(). Each VQ_TRY step returns the first error, so a
// partly filled table never leaves this function.
Result<GmimeApi> load_gmime_library() {
  // The pointers stored in `api` outlive this local handle, so they rely on the library staying
  // mapped after `lib` goes out of scope.
  auto lib = VQ_TRY(SharedLibrary::open(sonames::kGmime));
  // The braces set every pointer to null, so a member added to GmimeApi without a bind line here
  // stays null and crashes on its first call.
  GmimeApi api{};
  // The member and the string must name the same function. The compiler takes the type from the
  // member alone, so a wrong string would compile and then call a function with another signature.
  VQ_TRY_STATUS(lib.bind(api.g_mime_init, "g_mime_init"));
  VQ_TRY_STATUS(lib.bind(api.g_mime_stream_mem_new, "g_mime_stream_mem_new"));
  VQ_TRY_STATUS(lib.bind(api.g_mime_stream_mem_new_with_buffer, "g_mime_stream_mem_new_with_buffer"));
  VQ_TRY_STATUS(lib.bind(api.g_mime_stream_mem_get_byte_array, "g_mime_stream_mem_get_byte_array"));
  VQ_TRY_STATUS(lib.bind(api.g_mime_stream_reset, "g_mime_stream_reset"));
  VQ_TRY_STATUS(lib.bind(api.g_mime_stream_write_to_stream, "g_mime_stream_write_to_stream"));
  VQ_TRY_STATUS(lib.bind(api.g_mime_parser_new_with_stream, "g_mime_parser_new_with_stream"));
  VQ_TRY_STATUS(lib.bind(api.g_mime_parser_construct_message, "g_mime_parser_construct_message"));
  VQ_TRY_STATUS(lib.bind(api.g_mime_message_get_mime_part, "g_mime_message_get_mime_part"));
  VQ_TRY_STATUS(lib.bind(api.g_mime_object_get_header_list, "g_mime_object_get_header_list"));
  VQ_TRY_STATUS(lib.bind(api.g_mime_object_get_header, "g_mime_object_get_header"));
  VQ_TRY_STATUS(lib.bind(api.g_mime_object_get_content_type, "g_mime_object_get_content_type"));
  VQ_TRY_STATUS(lib.bind(api.g_mime_object_get_content_disposition, "g_mime_object_get_content_disposition"));
  VQ_TRY_STATUS(lib.bind(api.g_mime_object_write_to_stream, "g_mime_object_write_to_stream"));
  VQ_TRY_STATUS(lib.bind(api.g_mime_header_list_get_count, "g_mime_header_list_get_count"));
  VQ_TRY_STATUS(lib.bind(api.g_mime_header_list_get_header_at, "g_mime_header_list_get_header_at"));
  VQ_TRY_STATUS(lib.bind(api.g_mime_header_get_name, "g_mime_header_get_name"));
  VQ_TRY_STATUS(lib.bind(api.g_mime_header_get_raw_value, "g_mime_header_get_raw_value"));
  VQ_TRY_STATUS(lib.bind(api.g_mime_content_type_get_media_type, "g_mime_content_type_get_media_type"));
  VQ_TRY_STATUS(lib.bind(api.g_mime_content_type_get_media_subtype, "g_mime_content_type_get_media_subtype"));
  VQ_TRY_STATUS(lib.bind(api.g_mime_content_type_get_parameter, "g_mime_content_type_get_parameter"));
  VQ_TRY_STATUS(lib.bind(api.g_mime_content_disposition_get_disposition, "g_mime_content_disposition_get_disposition"));
  VQ_TRY_STATUS(lib.bind(api.g_mime_content_disposition_get_parameter, "g_mime_content_disposition_get_parameter"));
  VQ_TRY_STATUS(lib.bind(api.g_mime_multipart_get_count, "g_mime_multipart_get_count"));
  VQ_TRY_STATUS(lib.bind(api.g_mime_multipart_get_part, "g_mime_multipart_get_part"));
  VQ_TRY_STATUS(lib.bind(api.g_mime_message_part_get_message, "g_mime_message_part_get_message"));
  VQ_TRY_STATUS(lib.bind(api.g_mime_part_get_content, "g_mime_part_get_content"));
  VQ_TRY_STATUS(lib.bind(api.g_mime_part_get_content_encoding, "g_mime_part_get_content_encoding"));
  VQ_TRY_STATUS(lib.bind(api.g_mime_data_wrapper_get_stream, "g_mime_data_wrapper_get_stream"));
  VQ_TRY_STATUS(lib.bind(api.g_mime_data_wrapper_write_to_stream, "g_mime_data_wrapper_write_to_stream"));
  VQ_TRY_STATUS(lib.bind(api.g_mime_text_part_get_text, "g_mime_text_part_get_text"));
  VQ_TRY_STATUS(lib.bind(api.g_mime_utils_header_decode_text, "g_mime_utils_header_decode_text"));
  VQ_TRY_STATUS(lib.bind(api.g_mime_utils_header_decode_date, "g_mime_utils_header_decode_date"));
  VQ_TRY_STATUS(lib.bind(api.g_mime_utils_decode_message_id, "g_mime_utils_decode_message_id"));
  // The address functions bear the internet_address prefix but belong to GMime too.
  // plain_address_syntax uses several of them to check a recipient.
  VQ_TRY_STATUS(lib.bind(api.internet_address_list_parse, "internet_address_list_parse"));
  VQ_TRY_STATUS(lib.bind(api.internet_address_list_length, "internet_address_list_length"));
  VQ_TRY_STATUS(lib.bind(api.internet_address_list_get_address, "internet_address_list_get_address"));
  VQ_TRY_STATUS(lib.bind(api.internet_address_get_name, "internet_address_get_name"));
  VQ_TRY_STATUS(lib.bind(api.internet_address_mailbox_get_addr, "internet_address_mailbox_get_addr"));
  VQ_TRY_STATUS(lib.bind(api.internet_address_group_get_members, "internet_address_group_get_members"));
  // The type functions give the GType that g_type_check_instance_is_a compares with. They stand in
  // for GMime's type-check macros, which would call the linked functions directly.
  VQ_TRY_STATUS(lib.bind(api.g_mime_multipart_get_type, "g_mime_multipart_get_type"));
  VQ_TRY_STATUS(lib.bind(api.g_mime_message_part_get_type, "g_mime_message_part_get_type"));
  VQ_TRY_STATUS(lib.bind(api.g_mime_part_get_type, "g_mime_part_get_type"));
  VQ_TRY_STATUS(lib.bind(api.g_mime_text_part_get_type, "g_mime_text_part_get_type"));
  VQ_TRY_STATUS(lib.bind(api.internet_address_group_get_type, "internet_address_group_get_type"));
  VQ_TRY_STATUS(lib.bind(api.internet_address_mailbox_get_type, "internet_address_mailbox_get_type"));
  // From here come GLib and GObject functions, asked of the same handle as GMime. This relies on
  // symbol lookup also searching the libraries GMime itself depends on.
  VQ_TRY_STATUS(lib.bind(api.g_object_unref, "g_object_unref"));
  VQ_TRY_STATUS(lib.bind(api.g_free, "g_free"));
  VQ_TRY_STATUS(lib.bind(api.g_type_check_instance_is_a, "g_type_check_instance_is_a"));
  VQ_TRY_STATUS(lib.bind(api.g_date_time_to_unix, "g_date_time_to_unix"));
  VQ_TRY_STATUS(lib.bind(api.g_date_time_unref, "g_date_time_unref"));
  // The functions that build messages are bound together with those that read them, so a library
  // lacking one of these makes reading unavailable as well.
  VQ_TRY_STATUS(lib.bind(api.g_mime_message_new, "g_mime_message_new"));
  VQ_TRY_STATUS(lib.bind(api.g_mime_message_add_mailbox, "g_mime_message_add_mailbox"));
  VQ_TRY_STATUS(lib.bind(api.g_mime_message_set_subject, "g_mime_message_set_subject"));
  VQ_TRY_STATUS(lib.bind(api.g_mime_message_set_message_id, "g_mime_message_set_message_id"));
  VQ_TRY_STATUS(lib.bind(api.g_mime_message_set_date, "g_mime_message_set_date"));
  VQ_TRY_STATUS(lib.bind(api.g_mime_message_set_mime_part, "g_mime_message_set_mime_part"));
  VQ_TRY_STATUS(lib.bind(api.g_mime_object_set_header, "g_mime_object_set_header"));
  VQ_TRY_STATUS(lib.bind(api.g_mime_text_part_new_with_subtype, "g_mime_text_part_new_with_subtype"));
  VQ_TRY_STATUS(lib.bind(api.g_mime_text_part_set_text, "g_mime_text_part_set_text"));
  VQ_TRY_STATUS(lib.bind(api.g_mime_text_part_set_charset, "g_mime_text_part_set_charset"));
  VQ_TRY_STATUS(lib.bind(api.g_mime_part_get_best_content_encoding, "g_mime_part_get_best_content_encoding"));
  VQ_TRY_STATUS(lib.bind(api.g_mime_part_set_content_encoding, "g_mime_part_set_content_encoding"));
  VQ_TRY_STATUS(lib.bind(api.g_mime_format_options_new, "g_mime_format_options_new"));
  VQ_TRY_STATUS(lib.bind(api.g_mime_format_options_set_newline_format, "g_mime_format_options_set_newline_format"));
  VQ_TRY_STATUS(lib.bind(api.g_mime_format_options_free, "g_mime_format_options_free"));
  // Like g_date_time_unref above, this is a GLib function; compose_message uses the pair for the
  // Date header.
  VQ_TRY_STATUS(lib.bind(api.g_date_time_new_now_local, "g_date_time_new_now_local"));
  // GMime must be initialised before its other functions are used. Doing it after the last bind
  // means a failed load never leaves the library initialised but unused.
  api.g_mime_init();
  return api;
}

}  // namespace

// Returns a reference to the one stored result, valid for the rest of normal execution; the
// pointers need not be copied.
const Result<GmimeApi>& gmime_library() {
  // A function-local static is initialised by the first caller while concurrent callers wait, so
  // the library is loaded and initialised once. A failure is stored as well: it is not tried again
  // until the process restarts.
  static const Result<GmimeApi> api = load_gmime_library();
  return api;
}

}  // namespace velquin::mail
